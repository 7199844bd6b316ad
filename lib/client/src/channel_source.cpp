#include "client/channel_source.hpp"

#include <vector>

#include "manifest/layout.hpp"

namespace pak::client {

ChannelSource::ChannelSource(std::unique_ptr<Source> store, std::string channel)
    : store_(std::move(store)), root_(manifest::channel_root_path(channel)) {}

void ChannelSource::fetch_many(std::span<const FetchRequest> requests, unsigned parallel,
                               const FetchConsumer& consume) {
    std::vector<FetchRequest> mapped(requests.begin(), requests.end());
    for (FetchRequest& request : mapped) {
        if (request.path == manifest::MANIFEST_FILE) request.path = root_;
    }
    store_->fetch_many(mapped, parallel, consume);
}

std::unique_ptr<Source> for_channel(std::unique_ptr<Source> store, const std::string& channel) {
    if (channel.empty()) return store;
    return std::make_unique<ChannelSource>(std::move(store), channel);
}

}  // namespace pak::client
