#include "options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <functional>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <optional>
#include <thread>

#include "client/s3_settings.hpp"
#include "common/hex.hpp"
#include "common/quoted.hpp"
#include "client/store_layout.hpp"
#include "manifest/layout.hpp"
#include "report.hpp"

namespace pak::cdn {
namespace {

constexpr const char* COMMAND_NAME = "pak-cdn";
// The project's version, which pak-world reports too.
constexpr const char* VERSION = PAK_VERSION;
constexpr const char* DESCRIPTION =
    "Verify, compare, prune and read a baked pak-slice output directory, on disk or served over HTTP(S)";
constexpr const char* SOURCE_HELP =
    "Output directory, the http:// or https:// base URL that serves one, or s3://BUCKET/PREFIX";
constexpr const char* ENDPOINT_HELP =
    "S3 endpoint for s3:// stores (default: AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, else Amazon S3)";
// Ten years: a longer mutable lifetime is certainly a mistake.
constexpr std::int64_t MAX_AGE_LIMIT = 315360000;
constexpr unsigned MAX_JOBS = 256;

// "0x" or "0X" then one to eight hexadecimal digits, or the digits alone.
std::optional<std::uint32_t> parse_file_id(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    if (text.size() > 8) return std::nullopt;
    const auto value = parse_hex_number(text, UINT32_MAX);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::string program_name(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return COMMAND_NAME;
    return std::filesystem::path(argv0).filename().string();
}

unsigned default_jobs() { return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_JOBS); }

std::string check_jobs(const std::string& value) {
    unsigned jobs = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || jobs < 1 || jobs > MAX_JOBS) {
        return fmt::format("a number from 1 to {} is expected, not {}", MAX_JOBS, quote_text(value));
    }
    return "";
}

struct Subcommand {
    std::string_view name;
    std::string_view arguments;  // for its usage line
};

constexpr Subcommand SUBCOMMANDS[] = {
    {"verify", "SOURCE"}, {"diff", "OLD NEW"},   {"prune", "DIR"},
    {"get", "SOURCE NAMESPACE FILE_ID"}, {"sign", "DIR"}, {"publish", "DIR TARGET"},
    {"rollback", "--to RELEASE DIR|s3://BUCKET/PREFIX"}, {"promote", "--from NAME --to NAME DIR"}, {"releases", "SOURCE"}};

// The subcommand a rejected command line names: its first argument that is
// not an option, or nothing when there is none.
std::optional<std::string_view> named_subcommand(int argc, const char* const* argv) {
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index] == nullptr ? "" : argv[index];
        if (!argument.starts_with('-')) return argument;
    }
    return std::nullopt;
}

// What a rejected command line prints on standard error: the parser's
// message, then the usage of the subcommand it names. A command line that
// asks for JSON gets the message as a JSON document on standard output too.
void print_rejection(const std::string& program, const CLI::ParseError& error, int argc, const char* const* argv) {
    const auto named = named_subcommand(argc, argv);
    const auto known = std::ranges::find(SUBCOMMANDS, named.value_or(""), &Subcommand::name);
    const std::string message =
        named && known == std::end(SUBCOMMANDS)
            ? fmt::format("unknown subcommand {}; the subcommands are verify, diff, prune, get, sign, publish, rollback, promote and releases", quote_text(*named))
            : std::string(error.what());
    const auto asks_for_json = [](const char* argument) {
        return argument != nullptr && std::string_view(argument) == "--json";
    };
    if (argc > 1 && std::any_of(argv + 1, argv + argc, asks_for_json)) {
        print_json({{"error", message}});
        std::fflush(stdout);
    }
    std::cerr << "error: " << message << "\n\n";
    if (known != std::end(SUBCOMMANDS)) {
        std::cerr << "Usage: " << program << " " << known->name << " [OPTIONS] " << known->arguments << "\n\n"
                  << "For more information, try '" << program << " " << known->name << " --help'.\n";
    } else {
        std::cerr << "Usage: " << program << " <verify|diff|prune|get|sign|publish|rollback|promote|releases> ...\n\n"
                  << "For more information, try '--help'.\n";
    }
}
// A release sequence from `lowest` to the largest a release may carry, in
// decimal digits alone: CLI11 would take "-1" as 2^64 - 1 and wrap 2^64.
std::optional<std::uint64_t> parse_sequence(std::string_view text, std::uint64_t lowest) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc() ||
        end != text.data() + text.size() || value < lowest || value > client::MAX_RELEASE_SEQUENCE) {
        return std::nullopt;
    }
    return value;
}

std::function<std::string(const std::string&)> sequence_check(std::uint64_t lowest) {
    return [lowest](const std::string& value) {
        return parse_sequence(value, lowest)
                   ? std::string()
                   : fmt::format("a sequence from {} to {} is expected, not {}", lowest, client::MAX_RELEASE_SEQUENCE,
                                 quote_text(value));
    };
}

// A channel's name as a usage error names what is wrong with it.
std::string check_channel(const std::string& value) { return manifest::channel_option_problem(value); }

// --channel NAME: the root of that channel is read instead of manifest.json.
void add_channel_option(CLI::App& command, std::string& channel, std::string_view help) {
    command
        .add_option_function<std::string>(
            "--channel", [&channel](const std::string& value) { channel = client::parse_channel_option(value).value_or(""); },
            std::string(help))
        ->type_name("NAME")
        ->check(check_channel);
}

// The key, password, expiry and --dry-run of a command that points a channel's root anew.
void add_repoint_options(CLI::App& command, RepointOptions& store) {
    command.add_option("--sign-key,--key", store.key, "minisign secret key file of a signed store (not readable by others)")
        ->type_name("SECRET_KEY")
        ->check([](const std::string& value) { return value.empty() ? "a path must not be empty" : ""; });
    command.add_option("--sign-password-file,--password-file", store.password_file,
                       "Read the key's password from the first line of FILE instead of the terminal")
        ->type_name("FILE")
        ->check([](const std::string& value) { return value.empty() ? "a path must not be empty" : ""; });
    command.add_option("--expires-in", store.expires_in_days, "Days until the new release expires (default: 30)")
        ->type_name("DAYS")
        ->check(CLI::Range(1u, 36500u));
    command.add_flag("--dry-run", store.dry_run, "Say what the root would name and change nothing");
}

// --trusted-key, --trusted-key-string, --min-sequence and --trust-state of a command that reads a store.
void add_trust_options(CLI::App& command, TrustArguments& trust) {
    auto* file = command.add_option("--trusted-key", trust.key_file,
                                    "Accept only a store whose release.json is signed by this minisign public key")
                     ->type_name("PUBLIC_KEY_FILE")
                     ->check([](const std::string& value) { return value.empty() ? "a path must not be empty" : ""; });
    command.add_option("--trusted-key-string", trust.key_base64, "The same key given as its base64 line")
        ->type_name("BASE64")
        ->excludes(file);
    command
        .add_option_function<std::string>(
            "--min-sequence",
            [&trust](const std::string& value) { trust.min_sequence = parse_sequence(value, 0).value_or(0); },
            "Refuse a release older than sequence N (with a trusted key)")
        ->type_name("N")
        ->check(sequence_check(0));
    command
        .add_option("--trust-state", trust.state_file,
                    "Remember in FILE the highest sequence seen signed by each key, and refuse a lower one next "
                    "time (with a trusted key)")
        ->type_name("FILE")
        ->check([](const std::string& value) { return value.empty() ? "a path must not be empty" : ""; });
    add_channel_option(command, trust.channel,
                       "Read channel NAME's root, channels/NAME/manifest.json, and refuse a release signed for "
                       "another channel (default: manifest.json)");
}

bool has_key(const TrustArguments& trust) { return !trust.key_file.empty() || !trust.key_base64.empty(); }

constexpr std::uint32_t MAX_EXPIRY_DAYS = 36500;
// Far beyond any retention a store needs.
constexpr std::uint32_t MAX_KEEP_RELEASES = 100000;


// An s3:// store is checked as it is parsed, so that a malformed one is a
// usage error; any other text is a directory or URL, checked when opened.
std::string check_store(const std::string& value) {
    if (!client::is_s3_url(value)) return "";
    const auto location = client::parse_s3_url(value);
    return location ? std::string() : location.error().display();
}

std::string check_duration(const std::string& value) {
    return parse_duration(value) ? std::string()
                                 : fmt::format("{} is not a duration such as 90s, 15m, 12h or 7d", value);
}

}  // namespace

std::optional<std::int64_t> parse_duration(std::string_view text) {
    std::int64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 's': unit = 1; text.remove_suffix(1); break;
            case 'm': unit = 60; text.remove_suffix(1); break;
            case 'h': unit = 3600; text.remove_suffix(1); break;
            case 'd': unit = 86400; text.remove_suffix(1); break;
            default: break;
        }
    }
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value * unit;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    CLI::App app(DESCRIPTION, program_name(argc > 0 ? argv[0] : nullptr));
    app.set_version_flag("-V,--version", fmt::format("{} {}", COMMAND_NAME, VERSION), "Print version");
    app.require_subcommand(1);

    VerifyOptions verify;
    verify.jobs = default_jobs();
    auto* verify_command = app.add_subcommand("verify", "Check a whole store as a client would read it");
    verify_command->add_option("-j,--jobs", verify.jobs, "Files read and hashed at once (default: the number of cores); over HTTP, four transfers per job")
        ->type_name("N")
        ->check(check_jobs);
    verify_command->add_flag("--json", verify.json, "Print one JSON document instead of lines");
    auto* verbose = verify_command->add_flag(
        "-v,--verbose", verify.verbose,
        "List every finding on its own line (at a terminal they are grouped by kind, with counts)");
    verify_command->add_flag("-q,--quiet", verify.quiet, "Print only the summary line")->excludes(verbose);
    add_link_option(*verify_command, verify.links);
    add_http_options(*verify_command, verify.http);
    verify_command->add_option("--endpoint", verify.endpoint, ENDPOINT_HELP)->type_name("URL");
    verify_command->add_option("SOURCE", verify.source, SOURCE_HELP)->required()->check(check_store);

    DiffOptions diff;
    auto* diff_command = app.add_subcommand("diff", "What changed between two stores, and what shipping NEW costs");
    diff_command->add_flag("--json", diff.json, "Print one JSON document instead of lines");
    diff_command->add_flag("--exit-code", diff.exit_code,
                           "Exit with status 1 when the stores differ in anything but manifest.json, as git diff does");
    add_http_options(*diff_command, diff.http);
    diff_command->add_option("--endpoint", diff.endpoint, ENDPOINT_HELP)->type_name("URL");
    diff_command->add_option("OLD", diff.old_source, std::string(SOURCE_HELP) + "; an empty or missing directory for a first release")
        ->required()
        ->check(check_store);
    diff_command->add_option("NEW", diff.new_source, SOURCE_HELP)->required()->check(check_store);

    PruneOptions prune;
    auto* prune_command =
        app.add_subcommand("prune", "Remove shard files, links and temporary files that nothing refers to");
    prune_command->add_flag("--dry-run", prune.dry_run, "List what would be removed and remove nothing");
    prune_command->add_flag("--json", prune.json, "Print one JSON document instead of lines");
    prune_command->add_flag("--force", prune.force,
                            "In a directory without a release (its first bake was stopped), remove what the bake left");
    prune_command->add_option("--endpoint", prune.endpoint, ENDPOINT_HELP)->type_name("URL");
    std::string keep_younger;
    prune_command
        ->add_option("--keep-younger-than", keep_younger,
                     "Keep what was written less than DURATION ago (90s, 15m, 12h, 7d; default: 7d in a bucket, "
                     "none on disk)")
        ->type_name("DURATION")
        ->check(check_duration);
    prune_command
        ->add_option("--keep-releases", prune.keep_releases,
                     "Keep every object the last K releases of each channel's history need (default: 3: the "
                     "current one, the one before it to roll back to, and one more for a bad patch found late)")
        ->type_name("K")
        ->check(CLI::Range(1u, MAX_KEEP_RELEASES));
    add_transfer_options(*prune_command, prune.limits);
    prune_command->add_option("DIR", prune.directory, "Output directory, or s3://BUCKET/PREFIX")->required()->check(check_store);

    GetOptions get;
    std::string file_id;
    auto* get_command = app.add_subcommand("get", "Fetch one entry, checked against its digest");
    get_command->add_option("-o,--output", get.output, "Write the bytes to FILE instead of standard output (- for standard output)")
        ->type_name("FILE")
        ->check([](const std::string& value) { return value.empty() ? "a path must not be empty" : ""; });
    add_http_options(*get_command, get.http);
    get_command->add_option("--endpoint", get.endpoint, ENDPOINT_HELP)->type_name("URL");
    get_command->add_option("SOURCE", get.source, SOURCE_HELP)->required()->check(check_store);
    get_command->add_option("NAMESPACE", get.label, "Namespace label, for example eor/portal")->required();
    get_command->add_option("FILE_ID", file_id, "File id in hexadecimal, with or without 0x")
        ->required()
        ->check([](const std::string& value) {
            return parse_file_id(value) ? std::string() : fmt::format("{} is not a 32-bit hexadecimal file id", value);
        });

    SignOptions sign;
    auto* sign_command = app.add_subcommand("sign", "Sign a baked directory's release with a minisign secret key");
    sign_command->add_option("--key", sign.key, "minisign secret key file (not readable by others)")
        ->type_name("SECRET_KEY")
        ->required()
        ->check([](const std::string& value) { return value.empty() ? "a path must not be empty" : ""; });
    sign_command->add_option("--expires-in", sign.expires_in_days, "Days until the release expires (default: 30)")
        ->type_name("DAYS")
        ->check(CLI::Range(1u, MAX_EXPIRY_DAYS));
    // pak-slice spells it --sign-password-file; both names work for both.
    sign_command->add_option("--sign-password-file,--password-file", sign.password_file,
                             "Read the key's password from the first line of FILE instead of the terminal")
        ->type_name("FILE")
        ->check([](const std::string& value) { return value.empty() ? "a path must not be empty" : ""; });
    sign_command
        ->add_option_function<std::string>(
            "--sequence", [&sign](const std::string& value) { sign.sequence = parse_sequence(value, 1); },
            "Sign as release N, above every sequence the directory has signed (default: one more than the highest)")
        ->type_name("N")
        ->check(sequence_check(1));
    sign_command->add_option("DIR", sign.directory, "Output directory")->required();

    ReleasesOptions releases;
    std::string releases_channel;
    auto* releases_command = app.add_subcommand(
        "releases", "List the releases of a store's history, newest first, with their sizes and what changed");
    releases_command->add_flag("--json", releases.json, "Print one JSON document instead of lines");
    releases_command->add_option("--channel", releases_channel, "Only the releases of channel NAME")
        ->type_name("NAME")
        ->check([](const std::string& value) {
            return manifest::parse_channel_option(value) ? std::string()
                                                          : fmt::format("{} is not a channel name ([a-z0-9][a-z0-9_-]{{0,63}})", value);
        });
    add_http_options(*releases_command, releases.http);
    releases_command->add_option("--endpoint", releases.endpoint, ENDPOINT_HELP)->type_name("URL");
    releases_command->add_option("SOURCE", releases.source, SOURCE_HELP)->required()->check(check_store);

    add_trust_options(*verify_command, verify.trust);
    add_trust_options(*diff_command, diff.trust);
    add_trust_options(*get_command, get.trust);

    RollbackOptions rollback;
    auto* rollback_command = app.add_subcommand(
        "rollback", "Point a channel's root at an older release again, as a new release (one rename of the root)");
    add_repoint_options(*rollback_command, rollback.store);
    rollback_command->add_option("--to", rollback.release, "The release to serve: its id, or a prefix of at least 4 digits naming one")
        ->type_name("RELEASE")
        ->required();
    add_channel_option(*rollback_command, rollback.channel, "The channel to roll back (default: the top-level manifest.json)");
    rollback_command->add_option("--endpoint", rollback.endpoint, ENDPOINT_HELP)->type_name("URL");
    rollback_command->add_option("DIR", rollback.store.directory, "Output directory, or s3://BUCKET/PREFIX")
        ->required()
        ->check(check_store);

    PromoteOptions promote;
    auto* promote_command = app.add_subcommand(
        "promote", "Make one channel's current release another's, as a new release of that channel");
    add_repoint_options(*promote_command, promote.store);
    auto channel_check = [](const std::string& value) { return check_channel(value); };
    promote_command->add_option("--from", promote.from, "The channel whose release is served ('default': manifest.json)")
        ->type_name("NAME")
        ->required()
        ->check(channel_check);
    promote_command->add_option("--to", promote.to, "The channel that serves it next ('default': manifest.json)")
        ->type_name("NAME")
        ->required()
        ->check(channel_check);
    promote_command->add_option("--endpoint", promote.endpoint, ENDPOINT_HELP)->type_name("URL");
    promote_command->add_option("DIR", promote.store.directory, "Output directory, or s3://BUCKET/PREFIX")->required();

    PublishOptions publish;
    std::string links = "copy";
    auto* publish_command = app.add_subcommand(
        "publish", "Upload a baked directory to an S3 bucket: shards first, manifest.json last");
    publish_command->add_flag("--dry-run", publish.dry_run, "Report what would be uploaded, copied and left; send nothing");
    publish_command->add_flag("--json", publish.json, "Print one JSON document instead of lines");
    publish_command->add_flag("--repair", publish.repair,
                              "Send again every shard whose object in the bucket is not the bake's bytes (its ETag is "
                              "not their MD5), not only those missing or of the wrong size: after verify names "
                              "damaged objects");
    publish_command
        ->add_option("--jobs", publish.jobs,
                     fmt::format("Uploads in flight at once (default: {}: against one S3 gateway the requests "
                                 "answered a second rise up to about that many and no further; a 503 SlowDown "
                                 "halves them for a while); the copies of the links whose shards have arrived go "
                                 "beside them, twice as many, for a copy moves no byte through this machine",
                                 DEFAULT_PUBLISH_JOBS))
        ->type_name("N")
        ->check(CLI::Range(1u, MAX_PUBLISH_JOBS));
    publish_command->add_option("--links", links, "copy: convention links as server-side copies of their shards; skip: none")
        ->type_name("copy|skip")
        ->check(CLI::IsMember({"copy", "skip"}));
    publish_command
        ->add_option("--mutable-max-age", publish.mutable_max_age,
                     "max-age in seconds of objects whose content changes under the same name (default: 60)")
        ->type_name("SECONDS")
        ->check(CLI::Range(std::int64_t{0}, MAX_AGE_LIMIT));
    add_transfer_options(*publish_command, publish.limits);
    add_channel_option(*publish_command, publish.channel,
                       "Send the directory's channels/NAME/manifest.json as the bucket's root of channel NAME, over "
                       "the same shards and release directories; the bucket's other roots are not touched (default: "
                       "manifest.json)");
    publish_command->add_option("--endpoint", publish.endpoint, ENDPOINT_HELP)->type_name("URL");
    publish_command->add_option("DIR", publish.directory, "Output directory")->required();
    publish_command->add_option("TARGET", publish.target, "s3://BUCKET/PREFIX")
        ->required()
        ->check([](const std::string& value) {
            return client::is_s3_url(value) ? check_store(value) : fmt::format("{} is not an s3:// URL", value);
        });

    try {
        app.parse(argc, argv);
        for (const TrustArguments* trust : {&verify.trust, &diff.trust, &get.trust}) {
            if (trust->min_sequence != 0 && !has_key(*trust)) {
                throw CLI::ValidationError("--min-sequence", "needs --trusted-key or --trusted-key-string");
            }
            if (!trust->state_file.empty() && !has_key(*trust)) {
                throw CLI::ValidationError("--trust-state", "needs --trusted-key or --trusted-key-string");
            }
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        print_rejection(app.get_name(), e, argc, argv);
        return 2;
    }

    if (verify_command->parsed()) return verify;
    if (diff_command->parsed()) return diff;
    if (prune_command->parsed()) {
        if (!keep_younger.empty()) prune.keep_younger_than = parse_duration(keep_younger);
        return prune;
    }
    if (sign_command->parsed()) return sign;
    if (rollback_command->parsed()) return rollback;
    if (promote_command->parsed()) {
        promote.from = client::parse_channel_option(promote.from).value_or("");
        promote.to = client::parse_channel_option(promote.to).value_or("");
        if (promote.from == promote.to) {
            print_rejection(app.get_name(), CLI::ValidationError("--to", "names the channel of --from"), argc, argv);
            return 2;
        }
        return promote;
    }
    if (releases_command->parsed()) {
        if (!releases_channel.empty()) releases.channel = manifest::parse_channel_option(releases_channel);
        return releases;
    }
    if (publish_command->parsed()) {
        publish.links = links == "skip" ? LinkMode::Skip : LinkMode::Copy;
        return publish;
    }
    get.file_id = parse_file_id(file_id).value_or(0);  // checked above
    if (get.output == "-") get.output.clear();
    return get;
}

}  // namespace pak::cdn
