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

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dat/archive.hpp"
#include "dat/database.hpp"

namespace {

using Digest = std::array<std::uint8_t, 16>;

struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept {
        std::size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

class Failure {
public:
    explicit Failure(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

std::string os_error(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Directory descriptors, each directory created once.
class OutputTree {
public:
    explicit OutputTree(const std::string& output) {
        std::filesystem::create_directories(output + "/shards");
        shards_ = open_directory(AT_FDCWD, output + "/shards");
        prefixes_.fill(-1);
    }

    int prefix(std::uint8_t byte) {
        int& descriptor = prefixes_[byte];
        if (descriptor < 0) descriptor = make_directory(shards_, fmt::format("{:02x}", byte));
        return descriptor;
    }

    int links(const std::string& label) {
        auto found = link_directories_.find(label);
        if (found != link_directories_.end()) return found->second;
        std::string slug = label;
        for (char& character : slug) character = character == '/' ? '-' : character;
        return link_directories_.emplace(label, make_directory(shards_, slug)).first->second;
    }

private:
    static int open_directory(int parent, const std::string& name) {
        const int descriptor = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) throw Failure(os_error("open " + name));
        return descriptor;
    }
    static int make_directory(int parent, const std::string& name) {
        if (mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) throw Failure(os_error("mkdir " + name));
        return open_directory(parent, name);
    }

    int shards_ = -1;
    std::array<int, 256> prefixes_{};
    std::map<std::string, int> link_directories_;
};

class Slicer {
public:
    explicit Slicer(const std::string& output)
        : tree_(output), digest_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {}
    ~Slicer() {
        EVP_MD_CTX_free(context_);
        EVP_MD_free(digest_);
    }

    // Hashes one entry and writes its content when it is new; its link is
    // made by `write_links`, after every shard (links and shards interleaved
    // make every directory colder).
    void add(const std::string& label, std::uint32_t file_id, const std::vector<std::uint8_t>& bytes) {
        const Digest digest = hash(bytes);
        if (written_.insert(digest).second) write_shard(digest, bytes);
        links_.push_back({label_index(label), file_id, digest});
        bytes_ += bytes.size();
    }

    void write_links() {
        for (const Link& link : links_) {
            const std::string name = digest_name(link.digest);
            const std::string target = fmt::format("../{:.2}/{}.bin", name, name);
            const std::string file_name = fmt::format("0x{:08X}.bin", link.file_id);
            if (symlinkat(target.c_str(), tree_.links(labels_[link.label]), file_name.c_str()) != 0) {
                throw Failure(os_error("symlink " + file_name));
            }
        }
    }

    std::uint64_t entries() const { return links_.size(); }
    std::uint64_t distinct() const { return written_.size(); }
    std::uint64_t bytes() const { return bytes_; }

private:
    Digest hash(const std::vector<std::uint8_t>& bytes) {
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
        unsigned int length = 0;
        if (EVP_DigestInit_ex2(context_, digest_, nullptr) != 1 ||
            EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1 ||
            EVP_DigestFinal_ex(context_, full.data(), &length) != 1) {
            throw Failure("SHA-256 failed");
        }
        Digest digest;
        std::memcpy(digest.data(), full.data(), digest.size());
        return digest;
    }

    static std::string digest_name(const Digest& digest) {
        std::string name(32, '0');
        static constexpr char DIGITS[] = "0123456789abcdef";
        for (std::size_t i = 0; i < digest.size(); ++i) {
            name[2 * i] = DIGITS[digest[i] >> 4];
            name[2 * i + 1] = DIGITS[digest[i] & 0x0F];
        }
        return name;
    }

    std::uint32_t label_index(const std::string& label) {
        for (std::uint32_t index = 0; index < labels_.size(); ++index) {
            if (labels_[index] == label) return index;
        }
        labels_.push_back(label);
        return static_cast<std::uint32_t>(labels_.size() - 1);
    }

    void write_shard(const Digest& digest, const std::vector<std::uint8_t>& bytes) {
        const std::string file_name = digest_name(digest) + ".bin";
        const int descriptor = openat(tree_.prefix(digest[0]), file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (descriptor < 0) throw Failure(os_error("create " + file_name));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                close(descriptor);
                throw Failure(os_error("write " + file_name));
            }
            done += static_cast<std::size_t>(wrote);
        }
        close(descriptor);
    }

    OutputTree tree_;
    EVP_MD* digest_;
    EVP_MD_CTX* context_;
    struct Link {
        std::uint32_t label;
        std::uint32_t file_id;
        Digest digest;
    };
    std::unordered_set<Digest, DigestHash> written_;
    std::vector<std::string> labels_;
    std::vector<Link> links_;
    std::uint64_t bytes_ = 0;
};

struct DatInput {
    std::string label;
    std::optional<pak::dat::DatDatabase> database;
};

template <class T>
T value_or_fail(pak::dat::DatResult<T> result, const std::string& what) {
    if (!result) throw Failure(fmt::format("{}: {}", what, result.error().display()));
    return std::move(*result);
}

// The archive's entries that no DAT file replaces.
void add_archive(Slicer& slicer, const std::string& path, const std::vector<DatInput>& dats) {
    const auto reader = value_or_fail(pak::dat::TmaReader::open(path), path);
    for (std::uint32_t index = 0; index < reader.entry_count(); ++index) {
        const auto entry = value_or_fail(reader.read_entry_at(index), "TMA entry");
        if (entry.flags & pak::dat::TMA_FLAG_SKIP_IMPORT) continue;
        const auto label = std::string(value_or_fail(entry.namespace_id(), "TMA namespace").as_str());
        const bool replaced = std::any_of(dats.begin(), dats.end(), [&](const DatInput& dat) {
            return dat.label == label && dat.database->directory().contains(entry.file_id);
        });
        if (replaced) continue;
        slicer.add(label, entry.file_id, value_or_fail(reader.get_file_in_namespace(label, entry.file_id), label));
    }
}

void add_dat(Slicer& slicer, const DatInput& dat) {
    for (const std::uint32_t file_id : dat.database->file_ids_by_offset()) {
        slicer.add(dat.label, file_id, value_or_fail(dat.database->get_file(file_id), dat.label));
    }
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
    try {
        Slicer slicer(output);
        std::vector<DatInput> dats;
        for (const auto& [label, path] : dat_paths) {
            if (!path.empty()) dats.push_back({label, value_or_fail(pak::dat::DatDatabase::create(path), path)});
        }
        if (!input.empty()) add_archive(slicer, input, dats);
        for (const auto& dat : dats) add_dat(slicer, dat);
        slicer.write_links();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        fmt::print("pak-baseline: {} entries, {} distinct contents, {} bytes in {:.2f} s\n", slicer.entries(),
                   slicer.distinct(), slicer.bytes(), elapsed.count());
    } catch (const Failure& failure) {
        fmt::print(stderr, "pak-baseline: {}\n", failure.message());
        return 1;
    } catch (const std::exception& error) {
        fmt::print(stderr, "pak-baseline: {}\n", error.what());
        return 1;
    }
    return 0;
}
