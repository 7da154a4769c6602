#pragma once
// The records of a batch that the core exchanges with the peer and keeps on disk (the coordination server's
// records are in Connection/CoordinationRecords.h). Their JSON forms are CoreJsonContext's. Member names and order are those of the JSON texts.
//
// A text, list or array member without a value (JSON null) is an empty optional. The program never stores
// null in the session records (their texts default to empty texts).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/DateTimeOffset.h"

namespace Merrowgate::Transfer {

// One file of a manifest.
struct NetworkManifestFile {
    std::optional<std::string> RelativePath; // required; folders separated by '/'
    std::int64_t Length = 0;
    std::int64_t VirtualStartByte = 0;
    std::int64_t VirtualEndByte = 0; // exclusive
    DateTimeOffset LastWriteTimeUtc;  // UTC, offset zero

    friend bool operator==(const NetworkManifestFile&, const NetworkManifestFile&) = default;
};

// The description of one batch, sent with the offer of a batch.
struct NetworkManifest {
    std::optional<std::string> BatchId; // required; 64 lower-case hexadecimal digits
    std::int64_t TotalVirtualBytes = 0;
    std::optional<std::vector<NetworkManifestFile>> Files; // required; in virtual byte order

    friend bool operator==(const NetworkManifest&, const NetworkManifest&) = default;
};

// Session file of a batch being sent.
struct PendingSendTransfer {
    std::optional<std::string> BatchId = std::string();
    std::int64_t TotalBytes = 0;
    std::optional<std::vector<std::string>> Paths = std::vector<std::string>();
    std::optional<std::string> Timestamp = std::string(); // local "yyyy-MM-dd HH:mm:ss"

    friend bool operator==(const PendingSendTransfer&, const PendingSendTransfer&) = default;
};

// Session file of a batch being received.
struct PendingReceiveTransfer {
    std::optional<std::string> BatchId = std::string();
    std::optional<std::string> StagingFolderPath = std::string();
    std::optional<std::string> SaveFolder = std::string();
    std::int64_t TotalBytes = 0;
    std::int32_t FileCount = 0;
    std::optional<std::string> Timestamp = std::string();    // local "yyyy-MM-dd HH:mm:ss"
    std::optional<std::string> ManifestJson = std::string(); // the manifest text exactly as received

    friend bool operator==(const PendingReceiveTransfer&, const PendingReceiveTransfer&) = default;
};

} // namespace Merrowgate::Transfer
