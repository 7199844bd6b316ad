#pragma once

#include <memory>
#include <string>

#include "client/source.hpp"

namespace pak::client {

// A store read as a client of one channel reads it: its root is the
// channel's (channels/<name>/manifest.json), every other path the store's
// own, since a channel's root names the same shards and release directories
// as the default channel's. Asked for manifest.json, it fetches the
// channel's root instead.
class ChannelSource : public Source {
public:
    ChannelSource(std::unique_ptr<Source> store, std::string channel);

    const std::string& name() const override { return store_->name(); }
    void fetch_many(std::span<const FetchRequest> requests, unsigned parallel, const FetchConsumer& consume) override;

private:
    std::unique_ptr<Source> store_;
    std::string root_;
};

// `store` itself for the default channel (""), else read through a ChannelSource.
std::unique_ptr<Source> for_channel(std::unique_ptr<Source> store, const std::string& channel);

}  // namespace pak::client
