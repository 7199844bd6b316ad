// pak-baseline: the least work any slicer of a world has to do, as the
// yardstick of bench/scale.sh. It reads every file of the inputs through
// the project's readers (the archive first, the DAT files laid over it),
// hashes each with SHA-256, writes each distinct content once as
// shards/<2 hex>/<32 hex>.bin and makes one link per entry at
// shards/<namespace slug>/0x<8 hex>.bin. Nothing else: no bundle held in
// memory, no boot pack, no catalogs, no manifest.
//
// It streams entry by entry and keeps only the digests (the set of those
// written, and one per entry for its link), so its time is the floor of
// reading, hashing and creating files, and its memory is no yardstick.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dat/archive.hpp"
#include "dat/database.hpp"

namespace {

using Digest = std::array<std::uint8_t, 16>;
template <class T = void>
using Result = std::expected<T, std::string>;

struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept {
        std::size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

std::unexpected<std::string> os_failure(const std::string& what) {
    return std::unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
}

template <class T>
Result<T> checked(pak::dat::DatResult<T> result, const std::string& what) {
    if (!result) return std::unexpected(fmt::format("{}: {}", what, result.error().display()));
    return std::move(*result);
}

std::string digest_name(const Digest& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string name(32, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        name[2 * i] = DIGITS[digest[i] >> 4];
        name[2 * i + 1] = DIGITS[digest[i] & 0x0F];
    }
    return name;
}

// Directory descriptors under <output>/shards, each directory created once.
// The descriptors live until the process ends.
class OutputTree {
public:
    static Result<OutputTree> create(const std::string& output) {
        std::error_code error;
        std::filesystem::create_directories(output + "/shards", error);
        if (error) return std::unexpected(fmt::format("mkdir {}/shards: {}", output, error.message()));
        const int shards = ::open((output + "/shards").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (shards < 0) return os_failure("open " + output + "/shards");
        return OutputTree(shards);
    }

    Result<int> prefix(std::uint8_t byte) {
        int& descriptor = prefixes_[byte];
        if (descriptor < 0) {
            auto made = make_directory(fmt::format("{:02x}", byte));
            if (!made) return made;
            descriptor = *made;
        }
        return descriptor;
    }

    Result<int> links(const std::string& label) {
        if (const auto found = link_directories_.find(label); found != link_directories_.end()) return found->second;
        std::string slug = label;
        std::replace(slug.begin(), slug.end(), '/', '-');
        auto made = make_directory(slug);
        if (made) link_directories_.emplace(label, *made);
        return made;
    }

private:
    explicit OutputTree(int shards) : shards_(shards) { prefixes_.fill(-1); }

    Result<int> make_directory(const std::string& name) const {
        if (mkdirat(shards_, name.c_str(), 0777) != 0 && errno != EEXIST) return os_failure("mkdir " + name);
        const int descriptor = openat(shards_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) return os_failure("open " + name);
        return descriptor;
    }

    int shards_;
    std::array<int, 256> prefixes_{};
    std::map<std::string, int> link_directories_;
};

// One fetched SHA-256 and one reused context, as a careful slicer would hash.
class Sha256 {
public:
    Sha256() : digest_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {}

    Result<Digest> first_half(const std::vector<std::uint8_t>& bytes) {
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
        unsigned int length = 0;
        if (!digest_ || !context_ || EVP_DigestInit_ex2(context_.get(), digest_.get(), nullptr) != 1 ||
            EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1 ||
            EVP_DigestFinal_ex(context_.get(), full.data(), &length) != 1) {
            return std::unexpected(std::string("SHA-256 failed"));
        }
        Digest digest;
        std::memcpy(digest.data(), full.data(), digest.size());
        return digest;
    }

private:
    struct FreeDigest {
        void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
    };
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD, FreeDigest> digest_;
    std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
};

Result<> write_file_at(int directory, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const int descriptor = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) return os_failure("create " + name);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            auto failure = os_failure("write " + name);
            close(descriptor);
            return failure;
        }
        done += static_cast<std::size_t>(wrote);
    }
    close(descriptor);
    return {};
}

class Slicer {
public:
    explicit Slicer(OutputTree tree) : tree_(std::move(tree)) {}

    // Hashes one entry and writes its content when it is new; its link is
    // made by `write_links`, after every shard (links and shards interleaved
    // make every directory colder).
    Result<> add(const std::string& label, std::uint32_t file_id, const std::vector<std::uint8_t>& bytes) {
        const auto digest = sha256_.first_half(bytes);
        if (!digest) return std::unexpected(digest.error());
        if (written_.insert(*digest).second) {
            const auto directory = tree_.prefix((*digest)[0]);
            if (!directory) return std::unexpected(directory.error());
            if (auto written = write_file_at(*directory, digest_name(*digest) + ".bin", bytes); !written) return written;
        }
        links_.push_back({label_index(label), file_id, *digest});
        bytes_ += bytes.size();
        return {};
    }

    Result<> write_links() {
        for (const Link& link : links_) {
            const std::string name = digest_name(link.digest);
            const std::string target = fmt::format("../{:.2}/{}.bin", name, name);
            const std::string file_name = fmt::format("0x{:08X}.bin", link.file_id);
            const auto directory = tree_.links(labels_[link.label]);
            if (!directory) return std::unexpected(directory.error());
            if (symlinkat(target.c_str(), *directory, file_name.c_str()) != 0) return os_failure("symlink " + file_name);
        }
        return {};
    }

    std::uint64_t entries() const { return links_.size(); }
    std::uint64_t distinct() const { return written_.size(); }
    std::uint64_t bytes() const { return bytes_; }

private:
    struct Link {
        std::uint32_t label;
        std::uint32_t file_id;
        Digest digest;
    };

    std::uint32_t label_index(const std::string& label) {
        const auto found = std::find(labels_.begin(), labels_.end(), label);
        if (found != labels_.end()) return static_cast<std::uint32_t>(found - labels_.begin());
        labels_.push_back(label);
        return static_cast<std::uint32_t>(labels_.size() - 1);
    }

    OutputTree tree_;
    Sha256 sha256_;
    std::unordered_set<Digest, DigestHash> written_;
    std::vector<std::string> labels_;
    std::vector<Link> links_;
    std::uint64_t bytes_ = 0;
};

struct DatInput {
    std::string label;
    pak::dat::DatDatabase database;
};

// The archive's entries that no DAT file replaces.
Result<> add_archive(Slicer& slicer, const std::string& path, const std::vector<DatInput>& dats) {
    const auto reader = checked(pak::dat::TmaReader::open(path), path);
    if (!reader) return std::unexpected(reader.error());
    for (std::uint32_t index = 0; index < reader->entry_count(); ++index) {
        const auto entry = checked(reader->read_entry_at(index), "TMA entry");
        if (!entry) return std::unexpected(entry.error());
        if (entry->flags & pak::dat::TMA_FLAG_SKIP_IMPORT) continue;
        const auto label_id = checked(entry->namespace_id(), "TMA namespace");
        if (!label_id) return std::unexpected(label_id.error());
        const std::string label(label_id->as_str());
        const bool replaced = std::any_of(dats.begin(), dats.end(), [&](const DatInput& dat) {
            return dat.label == label && dat.database.directory().contains(entry->file_id);
        });
        if (replaced) continue;
        const auto bytes = checked(reader->get_file_in_namespace(label, entry->file_id), label);
        if (!bytes) return std::unexpected(bytes.error());
        if (auto added = slicer.add(label, entry->file_id, *bytes); !added) return added;
    }
    return {};
}

Result<> add_dat(Slicer& slicer, const DatInput& dat) {
    for (const std::uint32_t file_id : dat.database.file_ids_by_offset()) {
        const auto bytes = checked(dat.database.get_file(file_id), dat.label);
        if (!bytes) return std::unexpected(bytes.error());
        if (auto added = slicer.add(dat.label, file_id, *bytes); !added) return added;
    }
    return {};
}

Result<Slicer> slice(const std::string& input, const std::map<std::string, std::string>& dat_paths,
                     const std::string& output) {
    auto tree = OutputTree::create(output);
    if (!tree) return std::unexpected(tree.error());
    Slicer slicer(std::move(*tree));
    std::vector<DatInput> dats;
    for (const auto& [label, path] : dat_paths) {
        if (path.empty()) continue;
        auto database = checked(pak::dat::DatDatabase::create(path), path);
        if (!database) return std::unexpected(database.error());
        dats.push_back({label, std::move(*database)});
    }
    if (!input.empty()) {
        if (auto added = add_archive(slicer, input, dats); !added) return std::unexpected(added.error());
    }
    for (const auto& dat : dats) {
        if (auto added = add_dat(slicer, dat); !added) return std::unexpected(added.error());
    }
    if (auto linked = slicer.write_links(); !linked) return std::unexpected(linked.error());
    return slicer;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    std::string output;
    std::map<std::string, std::string> dat_paths;
    CLI::App app{"The least work of slicing a world: read, hash, one file per distinct content, one link per entry",
                 "pak-baseline"};
    app.add_option("--input", input, "TMA archive");
    app.add_option("--eor-portal", dat_paths["eor/portal"], "portal DAT file");
    app.add_option("--eor-cell", dat_paths["eor/cell"], "cell DAT file");
    app.add_option("--eor-local", dat_paths["eor/local"], "local DAT file");
    app.add_option("--output", output, "output directory")->required();
    CLI11_PARSE(app, argc, argv);

    const auto start = std::chrono::steady_clock::now();
    const auto slicer = slice(input, dat_paths, output);
    if (!slicer) {
        fmt::print(stderr, "pak-baseline: {}\n", slicer.error());
        return 1;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    fmt::print("pak-baseline: {} entries, {} distinct contents, {} bytes in {:.2f} s\n", slicer->entries(),
               slicer->distinct(), slicer->bytes(), elapsed.count());
    return 0;
}
