#include "options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <optional>
#include <thread>

namespace pak::cdn {
namespace {

constexpr const char* COMMAND_NAME = "pak-cdn";
constexpr const char* VERSION = "0.1.0";
constexpr const char* DESCRIPTION =
    "Verify, compare, prune and read a baked pak-slice output directory, on disk or served over HTTP(S)";
constexpr const char* SOURCE_HELP =
    "Output directory, the http:// or https:// base URL that serves one, or s3://BUCKET/PREFIX";
constexpr const char* ENDPOINT_HELP =
    "S3 endpoint for s3:// stores (default: AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, else Amazon S3)";
constexpr unsigned MAX_PUBLISH_JOBS = 64;
// Ten years: a longer mutable lifetime is certainly a mistake.
constexpr std::int64_t MAX_AGE_LIMIT = 315360000;
constexpr unsigned MAX_JOBS = 256;

// "0x" or "0X" then one to eight hexadecimal digits, or the digits alone.
std::optional<std::uint32_t> parse_file_id(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string program_name(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return COMMAND_NAME;
    return std::filesystem::path(argv0).filename().string();
}

unsigned default_jobs() { return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_JOBS); }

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
    verify_command->add_option("--jobs", verify.jobs, "Files read and hashed at once (default: the number of cores); over HTTP, four transfers per job")
        ->type_name("N")
        ->check(CLI::Range(1u, MAX_JOBS));
    verify_command->add_flag("--json", verify.json, "Print one JSON document instead of lines");
    verify_command->add_option("--endpoint", verify.endpoint, ENDPOINT_HELP)->type_name("URL");
    verify_command->add_option("SOURCE", verify.source, SOURCE_HELP)->required();

    DiffOptions diff;
    auto* diff_command = app.add_subcommand("diff", "What changed between two stores, and what shipping NEW costs");
    diff_command->add_flag("--json", diff.json, "Print one JSON document instead of lines");
    diff_command->add_option("--endpoint", diff.endpoint, ENDPOINT_HELP)->type_name("URL");
    diff_command->add_option("OLD", diff.old_source, SOURCE_HELP)->required();
    diff_command->add_option("NEW", diff.new_source, SOURCE_HELP)->required();

    PruneOptions prune;
    auto* prune_command =
        app.add_subcommand("prune", "Remove shard files, links and temporary files that nothing refers to");
    prune_command->add_flag("--dry-run", prune.dry_run, "List what would be removed and remove nothing");
    prune_command->add_flag("--json", prune.json, "Print one JSON document instead of lines");
    prune_command->add_option("--endpoint", prune.endpoint, ENDPOINT_HELP)->type_name("URL");
    std::string keep_younger;
    prune_command
        ->add_option("--keep-younger-than", keep_younger,
                     "Keep what was written less than DURATION ago (90s, 15m, 12h, 7d; default: 7d in a bucket, "
                     "none on disk)")
        ->type_name("DURATION")
        ->check(check_duration);
    prune_command->add_option("DIR", prune.directory, "Output directory, or s3://BUCKET/PREFIX")->required();

    GetOptions get;
    std::string file_id;
    auto* get_command = app.add_subcommand("get", "Fetch one entry, checked against its digest");
    get_command->add_option("--output", get.output, "Write the bytes to FILE instead of standard output")
        ->type_name("FILE")
        ->check([](const std::string& value) { return value.empty() ? "a path must not be empty" : ""; });
    get_command->add_option("--endpoint", get.endpoint, ENDPOINT_HELP)->type_name("URL");
    get_command->add_option("SOURCE", get.source, SOURCE_HELP)->required();
    get_command->add_option("NAMESPACE", get.label, "Namespace label, for example eor/portal")->required();
    get_command->add_option("FILE_ID", file_id, "File id in hexadecimal, with or without 0x")
        ->required()
        ->check([](const std::string& value) {
            return parse_file_id(value) ? std::string() : fmt::format("{} is not a 32-bit hexadecimal file id", value);
        });

    PublishOptions publish;
    std::string links = "copy";
    auto* publish_command = app.add_subcommand(
        "publish", "Upload a baked directory to an S3 bucket: shards first, manifest.json last");
    publish_command->add_flag("--dry-run", publish.dry_run, "Report what would be uploaded, copied and left; send nothing");
    publish_command->add_flag("--json", publish.json, "Print one JSON document instead of lines");
    publish_command->add_option("--jobs", publish.jobs, "Requests in flight at once (default: 16)")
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
    publish_command->add_option("--endpoint", publish.endpoint, ENDPOINT_HELP)->type_name("URL");
    publish_command->add_option("DIR", publish.directory, "Output directory")->required();
    publish_command->add_option("TARGET", publish.target, "s3://BUCKET/PREFIX")
        ->required()
        ->check([](const std::string& value) {
            return value.starts_with("s3://") ? std::string() : fmt::format("{} is not an s3:// URL", value);
        });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\n"
                  << "Usage: " << app.get_name() << " <verify|diff|prune|get|publish> ...\n\n"
                  << "For more information, try '--help'.\n";
        return 2;
    }

    if (verify_command->parsed()) return verify;
    if (diff_command->parsed()) return diff;
    if (prune_command->parsed()) {
        if (!keep_younger.empty()) prune.keep_younger_than = parse_duration(keep_younger);
        return prune;
    }
    if (publish_command->parsed()) {
        publish.links = links == "skip" ? LinkMode::Skip : LinkMode::Copy;
        return publish;
    }
    get.file_id = parse_file_id(file_id).value_or(0);  // checked above
    return get;
}

}  // namespace pak::cdn
