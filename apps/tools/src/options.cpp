#include "options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <iostream>

#include "common/hex.hpp"
#include "common/quoted.hpp"
#include "common/utf8.hpp"
#include "run/threads.hpp"

namespace pak::tools {
namespace {

constexpr const char* COMMAND_NAME = "tessmarrow-tools";
constexpr const char* VERSION = "0.1.0";
// More threads than this only wait for the file system and each other.
constexpr unsigned MAX_JOBS = 256;
constexpr const char* DESCRIPTION =
    "Slice a tessmarrow asset bundle into content-addressable shards + a manifest + a boot pack";
// Shown below the options in the help text; parse_command_line reads neither variable. The upper
// bound is spelled out by hand and has to stay equal to LATEST_SOURCE_DATE_EPOCH in naming.hpp.
constexpr const char* ENVIRONMENT_NOTE =
    "Logging: PAK_SLICE_LOG holds spdlog level directives (for example \"warn\" or "
    "\"tessmarrow_dat::archive=warn\"); unset, only errors are shown. Records go to standard error.\n"
    "Reproducible stamps: SOURCE_DATE_EPOCH, a whole number of seconds from 0 to 253402300799, is "
    "written as generated_at instead of the time of the run.\n";

namespace help {
constexpr const char* INPUT =
    "Existing TMA bundle to shard. Can be combined with `--eor-portal` / `--eor-cell` / "
    "`--eor-local` \u2014 when both are passed, the TMA is read first (so non-retail namespaces "
    "like `tessmarrow/core` are preserved) and the canonical DATs layer on top (so "
    "`eor/cell|portal|local` records the TMA may have pruned re-appear)";
constexpr const char* EOR_PORTAL =
    "Canonical retail `client_portal.dat`. Read into the `eor/portal` namespace";
constexpr const char* EOR_CELL = "Canonical retail `client_cell_1.dat`. Read into the `eor/cell` namespace";
constexpr const char* EOR_LOCAL =
    "Canonical retail `client_local_English.dat`. Read into the `eor/local` namespace";
constexpr const char* BOOT_LANDBLOCK =
    "Spawn-area landblock for boot-pack inclusion. Hex (`0xA9B4`, default Quenford). "
    "String-default rather than typed-default so the value flows through `parse_hex_u32` once"
    " \u2014 a typed default would be displayed by the parser as decimal and then re-parsed as "
    "hex, scrambling the value";
constexpr const char* MANIFEST_VERSION =
    "Manifest schema version to emit (1 or 2). Phase 5.2 obj 5 added v2 as the new default; v1 "
    "stays available for one release cycle to drain in-flight CDN deploys. v2 emission produces a "
    "\u2248" "2 KB top-level JSON + per-namespace binary catalogs in `manifest/` + 2-level-prefix "
    "shard layout + convention-URL symlinks";
constexpr const char* SIGN_KEY =
    "minisign secret key file (not readable by others): sign the bake's release.json as its last step. "
    "Without it, release files that no longer match the bake are removed";
constexpr const char* SIGN_EXPIRES_IN = "Days until the signed release expires (default: 30)";
constexpr const char* SIGN_PASSWORD_FILE =
    "Read the secret key's password from the first line of FILE instead of the terminal";
constexpr const char* FULL =
    "Re-bake without the state an earlier bake left in the output directory: read every input and compare "
    "every shard file already there byte for byte, replacing what is damaged. Without it, a re-bake skips "
    "inputs whose stat data are unchanged and trusts shard files by name and size";
constexpr const char* OUTPUT =
    "Output directory. Created if missing. Will contain `manifest.json`, `shards/`, `boot.tma`, "
    "and (v2 only) `manifest/<namespace>.bin` per-namespace catalogs";
constexpr const char* JOBS =
    "Threads that read the inputs, hash the entries and write the shard files (default: the cores this "
    "process may run on). "
    "The convention links run beside them, one thread per namespace directory";
constexpr const char* LAYOUT =
    "How the release's boot pack and catalogs are named (schema 2 only): `fixed` (default) at `boot.tma` and "
    "`manifest/<namespace>.bin`; `immutable` also under `releases/<id>/`, named from their digests, with "
    "`manifest.json` naming them, so that a cache in front of the directory never mixes two releases";
constexpr const char* CHANNEL =
    "Bake into the root of channel NAME, `channels/NAME/manifest.json` (layout `immutable` only), over the "
    "same shards and release directories; `manifest.json`, `boot.tma`, `manifest/` and the convention links "
    "stay those of the default channel. Without it, or with `default`, the bake switches `manifest.json`";
constexpr const char* DURABLE =
    "Sync the output's file system right before and right after the release switch, so that the "
    "release also survives a power loss, not only a stopped run";
constexpr const char* JSON =
    "Print one JSON document of what the bake did (entries, shard files written and reused, bytes, "
    "namespaces, phase times) instead of the progress and summary lines";
}  // namespace help

// A channel's name becomes a directory name: only a plain name passes.
std::string check_channel(const std::string& value) { return manifest::channel_option_problem(value); }

// A check for CLI11: an empty result accepts the value, any other text is the error message.
std::string non_empty_path(const std::string& value) {
    return value.empty() ? "a path must not be empty" : "";
}

// Placed before the number checks, which put the value in their messages with quote_text; text
// that is not UTF-8 is stopped here and shown through quote_path instead.
std::string text_value(const std::string& value) {
    if (auto error = validate_utf8(value)) {
        return fmt::format("value {} is not valid UTF-8: {}", quote_path(value), error->display());
    }
    return "";
}

// std::from_chars takes no plus sign, so one is removed first: "+2" gives 2, but "++2" fails. It
// also stops quietly at the first non-digit, so the end is compared as well: "2x" would otherwise
// pass as 2. 4294967296 is out of range and fails through the error code.
std::expected<std::uint32_t, std::string> parse_decimal_u32(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::unexpected(
            fmt::format("{} is not a decimal number in 0..=4294967295", quote_text(text)));
    }
    return value;
}

// The parser keeps a reference to `value`, which must outlive the parse. Giving the option twice
// is an error, not a silent choice of one path. The returned option is what optional_path later
// asks whether it was given.
CLI::Option* add_path(CLI::App& app, const char* name, std::string& value, const char* help) {
    return app.add_option(name, value, help)
        ->check(non_empty_path)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

std::string program_name(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return COMMAND_NAME;
    return std::filesystem::path(argv0).filename().string();
}

// Every option of the table: each takes exactly one value.
constexpr std::string_view VALUE_OPTIONS[] = {"--input",          "--eor-portal",       "--eor-cell", "--eor-local",
                                              "--boot-landblock", "--manifest-version", "--output",      "--jobs",
                                              "--sign-key",       "--sign-expires-in",  "--sign-password-file"};

// The parser reads "--name=" (an equals sign and nothing after it) as a
// missing value and takes the next argument instead. Splitting it into
// "--name" and an empty argument gives it the empty value it spells.
// Arguments after "--" are left as they are: they are not options.
std::vector<std::string> split_empty_values(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Room for one split; further ones just make the vector grow.
    arguments.reserve(static_cast<std::size_t>(argc) + 1);
    bool options_ended = false;
    for (int index = 0; index < argc; ++index) {
        const std::string_view argument = argv[index] == nullptr ? "" : argv[index];
        // Stays true once "--" has been seen. Index 0 is the program's name and is never taken for
        // an option.
        options_ended = options_ended || (index > 0 && argument == "--");
        // The whole text before the final equals sign must be a known name. "--input=" is split,
        // while "--input=a=" is left alone because "--input=a" is not in the table. An option that
        // takes a value but is missing from VALUE_OPTIONS gets no splitting.
        const bool empty_value = !options_ended && index > 0 && argument.ends_with('=') &&
                                 std::ranges::find(VALUE_OPTIONS, argument.substr(0, argument.size() - 1)) !=
                                     std::end(VALUE_OPTIONS);
        if (empty_value) {
            arguments.emplace_back(argument.substr(0, argument.size() - 1));
            arguments.emplace_back();
        } else {
            arguments.emplace_back(argument);
        }
    }
    return arguments;
}

// Asks the option, not the string, whether a path was given. An empty value has failed its check
// by then, so a path returned here is not empty.
std::optional<std::filesystem::path> optional_path(const CLI::Option* option, const std::string& value) {
    if (option->count() == 0) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

// The prefix is removed before the plus sign, so "0x+A9B4" gives 43444 like "0xA9B4", whereas in
// "+0xA9B4" the "0x" is left among the digits. "" and "0x" are reported as empty, a lone "+" as an
// invalid digit.
std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text) {
    // Captures the text as given, so that messages quote the value with its prefix and sign, not
    // the remaining digits.
    auto fail = [text](std::string_view reason) {
        return std::unexpected(fmt::format("invalid hex u32 {}: {}", quote_text(text), reason));
    };
    std::string_view digits = text;
    if (digits.size() >= 2 && (digits.starts_with("0x") || digits.starts_with("0X"))) {
        digits.remove_prefix(2);
    }
    if (digits.empty()) return fail("cannot parse integer from empty string");
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.empty()) return fail("invalid digit found in string");
    }
    // The limit passed here is what lets the cast below keep every bit.
    const auto value = parse_hex_number(digits, UINT32_MAX);
    if (!value) {
        return fail(value.error() == HexNumberError::TooLarge ? "number too large to fit in target type"
                                                              : "invalid digit found in string");
    }
    return static_cast<std::uint32_t>(*value);
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    CLI::App app(DESCRIPTION, program_name(argc > 0 ? argv[0] : nullptr));
    app.set_help_flag();  // re-added after the options so that it is listed last
    app.footer(ENVIRONMENT_NOTE);
    app.get_formatter()->column_width(34);

    std::string input, eor_portal, eor_cell, eor_local, output;
    std::string boot_landblock = "0xA9B4";
    std::string manifest_version = "2";

    auto* input_option = add_path(app, "--input", input, help::INPUT)->type_name("TMA");
    auto* portal_option = add_path(app, "--eor-portal", eor_portal, help::EOR_PORTAL)->type_name("DAT");
    auto* cell_option = add_path(app, "--eor-cell", eor_cell, help::EOR_CELL)->type_name("DAT");
    auto* local_option = add_path(app, "--eor-local", eor_local, help::EOR_LOCAL)->type_name("DAT");
    app.add_option("--boot-landblock", boot_landblock, help::BOOT_LANDBLOCK)
        ->type_name("BOOT_LANDBLOCK")
        ->default_str("0xA9B4")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(text_value)
        ->check([](const std::string& value) {
            auto parsed = parse_hex_u32(value);
            return parsed ? std::string() : parsed.error();
        });
    app.add_option("--manifest-version", manifest_version, help::MANIFEST_VERSION)
        ->type_name("VERSION")
        ->default_str("2")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(text_value)
        ->check([](const std::string& value) {
            auto parsed = parse_decimal_u32(value);
            return parsed ? std::string() : parsed.error();
        });
    add_path(app, "--output", output, help::OUTPUT)->type_name("DIR")->required();
    std::string layout = "fixed";
    app.add_option("--layout", layout, help::LAYOUT)
        ->type_name("LAYOUT")
        ->default_str("fixed")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(CLI::IsMember({"fixed", "immutable"}));
    std::string channel;
    auto* channel_option = app.add_option("--channel", channel, help::CHANNEL)
                               ->type_name("NAME")
                               ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                               ->check(check_channel);
    bool durable = false;
    app.add_flag("--durable", durable, help::DURABLE);
    bool json = false;
    app.add_flag("--json", json, help::JSON);
    std::string sign_key, sign_password_file;
    std::uint32_t sign_expires_in_days = 30;
    auto* sign_key_option = add_path(app, "--sign-key", sign_key, help::SIGN_KEY)->type_name("SECRET_KEY");
    app.add_option("--sign-expires-in", sign_expires_in_days, help::SIGN_EXPIRES_IN)
        ->type_name("DAYS")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(CLI::Range(1u, 36500u))
        ->needs(sign_key_option);
    auto* password_option = add_path(app, "--sign-password-file", sign_password_file, help::SIGN_PASSWORD_FILE)
                                ->type_name("FILE")
                                ->needs(sign_key_option);
    bool full = false;
    app.add_flag("--full", full, help::FULL)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    unsigned jobs = 0;
    auto* jobs_option = app.add_option("-j,--jobs", jobs, help::JOBS)
                            ->type_name("N")
                            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                            ->check(CLI::Range(1u, MAX_JOBS));
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", fmt::format("{} {}", COMMAND_NAME, VERSION), "Print version");

    const std::vector<std::string> arguments = split_empty_values(argc, argv);
    std::vector<const char*> argument_pointers;
    argument_pointers.reserve(arguments.size());
    for (const auto& argument : arguments) argument_pointers.push_back(argument.c_str());

    try {
        app.parse(static_cast<int>(argument_pointers.size()), argument_pointers.data());
        if (layout == "immutable" && parse_decimal_u32(manifest_version) == 1u) {
            throw CLI::ValidationError("--layout immutable needs schema 2: a schema 1 manifest.json lists "
                                       "every shard itself and has no catalogs to name (drop --manifest-version 1)");
        }
        if (channel_option->count() != 0 && layout != "immutable") {
            throw CLI::ValidationError("--channel needs --layout immutable: a channel's root names the release "
                                       "directory it serves, which only that layout writes");
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\n"
                  << "Usage: " << app.get_name() << " [OPTIONS] --output <DIR>\n\n"
                  << "For more information, try '--help'.\n";
        return 2;
    }

    PakSliceOptions options;
    options.input = optional_path(input_option, input);
    options.eor_portal = optional_path(portal_option, eor_portal);
    options.eor_cell = optional_path(cell_option, eor_cell);
    options.eor_local = optional_path(local_option, eor_local);
    options.output = output;
    options.layout = manifest::parse_layout_name(layout).value_or(manifest::StoreLayout::Fixed);
    options.channel = manifest::parse_channel_option(channel).value_or("");
    options.durable = durable;
    options.json = json;
    options.sign_key = optional_path(sign_key_option, sign_key);
    options.sign_password_file = optional_path(password_option, sign_password_file);
    options.sign_expires_in_days = sign_expires_in_days;
    options.full = full;
    options.jobs = jobs_option->count() == 0 ? std::min(cores_of_process(), MAX_JOBS) : jobs;
    options.reader_threads = options.jobs;
    // Both values passed their checks above, defaults included.
    options.boot_landblock = parse_hex_u32(boot_landblock).value_or(DEFAULT_BOOT_LANDBLOCK);
    options.manifest_version = parse_decimal_u32(manifest_version).value_or(DEFAULT_MANIFEST_VERSION);
    return options;
}

}  // namespace pak::tools
