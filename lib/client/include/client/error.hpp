#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pak::client {

// Why a fetch failed. `Missing` is the one a report words as "missing"; the
// others carry their reason in the message.
struct FetchError {
    enum class Kind { Missing, TooLarge, Refused, Failed };

    Kind kind = Kind::Failed;
    std::string message;  // "missing", "HTTP 500", "larger than 1024 bytes", ...
};

// Why reading or writing a store failed: what failed, on which path or URL,
// and the cause. The context is attached once, where it is known; only the
// program that reports the error turns it into text.
struct ClientError {
    enum class Kind {
        Fetch,     // a file of the store could not be fetched; `cause` says why
        Format,    // bytes that do not read as the store's formats say
        Mismatch,  // bytes other than the manifest, a catalog or the release says they are
        Setting,   // a store named or reached wrongly: a URL, an option, a variable, a key
        Io,        // a call on a local file or directory failed
        Refused,   // something the store, or the tool, will not do
    };

    Kind kind = Kind::Format;
    std::string path;  // relative to the store, a URL, or empty when no file is concerned
    std::string message;
    std::optional<FetchError::Kind> cause;  // of a Fetch
    std::string context;  // what was being done, put before the rest ("nothing removed: ")

    static ClientError fetch(std::string path, const FetchError& error);
    static ClientError at(Kind kind, std::string path, std::string message);
    static ClientError of(Kind kind, std::string message);

    // The same error about `where`: the key, URL or path that the layer
    // which met it did not know (empty when the context names it instead).
    ClientError about(std::string where) &&;

    // The same error with `text` put before what it already says.
    ClientError within(std::string_view text) &&;

    // "<context><path>: <message>", or without the path where there is none.
    std::string display() const;
};

}  // namespace pak::client
