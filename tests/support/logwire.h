// Decodes what the pipeline sends for a log record, so tests see the bytes on the wire, not
// the object.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DataModel.pb.h"
#include "trevassel/logrecord.h"

namespace testutil {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The request `record` serialises to; a failure to serialise or parse fails the test.
inline DataModel::UpLogRequest Decode(Log& record) {
    void* buffer = nullptr;
    int length = -1;
    const bool ok = record.SerializeToArray(&buffer, &length);
    std::unique_ptr<unsigned char[]> owned(static_cast<unsigned char*>(buffer));
    EXPECT_TRUE(ok);
    EXPECT_NE(buffer, nullptr);
    DataModel::UpLogRequest request;
    EXPECT_TRUE(request.ParseFromArray(buffer, length));
    return request;
}

// The extras of the request's base, in their order.
inline Entries EntriesOf(const DataModel::UpLogRequest& request) {
    Entries out;
    for (const auto& entry : request.base().extras()) {
        out.emplace_back(entry.key(), entry.value());
    }
    return out;
}

}  // namespace testutil
