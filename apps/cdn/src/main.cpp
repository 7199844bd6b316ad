// pak-cdn: checks, compares, prunes, signs and reads a baked output directory,
// on disk, under the base URL of a web server or in an S3 bucket, and
// publishes one into a bucket.
#include <cstdio>
#include <fmt/format.h>
#include <variant>

#include "diff.hpp"
#include "get.hpp"
#include "options.hpp"
#include "prune.hpp"
#include "publish.hpp"
#include "releases.hpp"
#include "repoint.hpp"
#include "report.hpp"
#include "sign.hpp"
#include "verify.hpp"

namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// 0 when nothing is wrong, 1 when a problem was found or the work failed.
// With `json`, work that failed before its report still prints one
// document, which holds the error.
int status_of(const pak::cdn::CdnResult<bool>& outcome, bool json = false) {
    if (!outcome) {
        const std::string error = outcome.error().display();
        if (json) pak::cdn::print_json({{"error", error}});
        std::fflush(stdout);
        fmt::print(stderr, "Error: {}\n", error);
        return 1;
    }
    return *outcome ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pak::cdn;
    const CommandLine command_line = parse_command_line(argc, argv);
    return std::visit(Overloaded{
                          [](int status) { return status; },
                          [](const VerifyOptions& options) { return status_of(run_verify(options), options.json); },
                          [](const DiffOptions& options) { return status_of(run_diff(options), options.json); },
                          [](const PruneOptions& options) { return status_of(run_prune(options), options.json); },
                          [](const SignOptions& options) { return status_of(run_sign(options), false); },
                          [](const PublishOptions& options) { return status_of(run_publish(options), options.json); },
                          [](const RollbackOptions& options) { return status_of(run_rollback(options)); },
                          [](const PromoteOptions& options) { return status_of(run_promote(options)); },
                          [](const ReleasesOptions& options) { return status_of(run_releases(options), options.json); },
                          [](const GetOptions& options) {
                              const auto done = run_get(options);
                              return status_of(done ? CdnResult<bool>(true) : std::unexpected(done.error()));
                          },
                      },
                      command_line);
}
