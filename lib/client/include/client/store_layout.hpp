#pragma once

#include "common/utc_stamp.hpp"
#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"
#include "manifest/layout.hpp"
#include "manifest/release.hpp"

namespace pak::client {

// The names, digests, catalog entries and release stamps of a baked store, as its readers
// use them: a reader of bakes takes these from the client, which owns how a
// store is read, and never from the bake's libraries.
using manifest::BOOT_PACK_FILE;
using manifest::CATALOG_DIRECTORY;
using manifest::MANIFEST_FILE;
using manifest::RELEASE_FILE;
using manifest::RELEASE_SIGNATURE_FILE;
using manifest::SHARDS_DIRECTORY;
using manifest::SIGNED_SEQUENCE_FILE;
using manifest::TEMPORARY_DIRECTORY;

using manifest::StorePath;
using manifest::classify_store_path;
using manifest::format_shard_key;
using manifest::is_staged_link;
using manifest::link_directory;
using manifest::link_name;
using manifest::staged_file_prefix;
using manifest::staged_link_name;

using manifest::MAX_RELEASE_SEQUENCE;
using manifest::ReleaseFile;
using pak::parse_utc_stamp;

using manifest::CatalogEntry;
using manifest::Digest16;
using manifest::Digest32;
using manifest::Sha256;
using manifest::read_catalog;
using manifest::signing_time;
using manifest::to_hex;

}  // namespace pak::client
