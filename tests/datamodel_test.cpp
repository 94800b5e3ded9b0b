/*
 * Pins the protobuf messages exchanged with the log service, both as bytes and as parsed objects.
 * Requests are built through the generated setters, compared with hand-written bytes and parsed
 * back; responses are round-tripped and also parsed from hand-written bytes, some of which must be
 * refused. In those bytes a field's key is its number times 8 plus its wire type, so 0x0a is field
 * 1 and 0x12 field 2, both followed by a length. The tests share no state.
 */
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "DataModel.pb.h"

namespace {

// Takes ints because a value such as 0xa2 in a braced list of char would be a narrowing error
// where char is signed. Zero bytes are kept, as no C string is involved.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

DataModel::UpLogRequest MakeRequest() {
    DataModel::UpLogRequest request;
    DataModel::CommonRequest* base = request.mutable_base();
    base->set_appid("ap");
    base->set_logtype("t");
    DataModel::Entry* e1 = base->add_extras();
    e1->set_key("k");
    e1->set_value("v");
    // The second entry sets its value to an empty string on purpose: in proto2 a field that was
    // set is written even when empty, here as 0x12 0x00.
    DataModel::Entry* e2 = base->add_extras();
    e2->set_key("time");
    e2->set_value("");
    return request;
}

// The schema file is shared word for word with the log service's copy, which carries no syntax
// statement (proto2 rules by default); the compiler's warning about the missing statement is
// expected.
TEST(DataModelSchema, HasNoSyntaxStatement) {
    std::ifstream in(TRV_SOURCE_DIR "/trevassel/entity/DataModel.proto");
    ASSERT_TRUE(in.is_open());
    std::stringstream text;
    text << in.rdbuf();
    // Matches only at the start of a line, after optional blanks, so the word inside a // comment
    // does not count.
    EXPECT_FALSE(std::regex_search(text.str(), std::regex(R"((^|\n)\s*syntax\s*=)"))) << text.str().substr(0, 80);
    // Searching backwards from position 0 can match only there, so this tests that the file begins
    // with the package line.
    EXPECT_EQ(text.str().rfind("package DataModel;\n", 0), 0u);
    EXPECT_EQ(DataModel::UpLogRequest::descriptor()->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
}

// The log service decodes these bytes with its own copy of the schema: field numbers, wire
// types and order must not drift.
TEST(datamodel, UpLogRequest_serializesToGoldenBytes) {
    // The 25 bytes of base are 4 for appId, 3 for logtype, 8 for the first entry and 10 for the
    // second, each with its key and length byte.
    const std::string golden = Bytes({
        0x0a, 0x19,                    // base, 25 bytes
        0x0a, 0x02, 'a', 'p',          //   appId
        0x12, 0x01, 't',               //   logtype
        0x1a, 0x06,                    //   extras[0], 6 bytes
        0x0a, 0x01, 'k', 0x12, 0x01, 'v',
        0x1a, 0x08,                    //   extras[1], 8 bytes
        0x0a, 0x04, 't', 'i', 'm', 'e', 0x12, 0x00,
    });
    const DataModel::UpLogRequest request = MakeRequest();
    // Checks that all required fields are set, which protobuf expects before a message is
    // serialized.
    ASSERT_TRUE(request.IsInitialized());
    EXPECT_EQ(request.SerializeAsString(), golden);
    ASSERT_EQ(request.ByteSizeLong(), golden.size());

    DataModel::UpLogRequest back;
    ASSERT_TRUE(back.ParseFromString(golden));
    EXPECT_EQ(back.base().appid(), "ap");
    EXPECT_EQ(back.base().logtype(), "t");
    ASSERT_EQ(back.base().extras_size(), 2);
    EXPECT_EQ(back.base().extras(1).key(), "time");
    // Presence, not content: an empty value that was sent differs from one left out, which the
    // parse table below shows to be refused.
    EXPECT_TRUE(back.base().extras(1).has_value());
}

TEST(datamodel, UpLogRequest_withoutEntriesRoundTrips) {
    DataModel::UpLogRequest request;
    request.mutable_base()->set_appid("a");
    request.mutable_base()->set_logtype("sarvetic_base_log");
    const std::string bytes = request.SerializeAsString();
    DataModel::UpLogRequest back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_EQ(back.base().appid(), "a");
    EXPECT_EQ(back.base().logtype(), "sarvetic_base_log");
    EXPECT_EQ(back.base().extras_size(), 0);
    EXPECT_EQ(back.SerializeAsString(), bytes);
}

TEST(datamodel, UpLogResponse_roundTripsEveryField) {
    DataModel::UpLogResponse response;
    DataModel::CommonResponse* base = response.mutable_base();
    base->set_retcode("000000");
    base->set_desc("ok");
    base->set_promptdesc("prompt");
    DataModel::Entry* entry = base->add_extras();
    entry->set_key("k");
    entry->set_value("v");
    DataModel::ServerHosts* hosts = base->add_serverhosts();
    hosts->set_domain("log.example");
    hosts->set_iplist("127.0.0.1");
    DataModel::MimePart* mime = base->add_mimes();
    mime->set_contenttype("application/octet-stream");
    mime->set_contentlength("3");
    // The length is given because the data starts with a zero byte; without it the string would be
    // empty.
    mime->set_data(std::string("\x00\x01\xff", 3));

    const std::string bytes = response.SerializeAsString();
    // mimes is field 100: its key is the varint 0xa2 0x06.
    EXPECT_NE(bytes.find(Bytes({0xa2, 0x06})), std::string::npos);

    DataModel::UpLogResponse back;
    ASSERT_TRUE(back.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(back.base().retcode(), "000000");
    EXPECT_EQ(back.base().desc(), "ok");
    EXPECT_EQ(back.base().promptdesc(), "prompt");
    EXPECT_EQ(back.base().extras(0).value(), "v");
    EXPECT_EQ(back.base().serverhosts(0).iplist(), "127.0.0.1");
    EXPECT_EQ(back.base().mimes(0).data(), std::string("\x00\x01\xff", 3));
    // Also covers the fields not compared one by one, such as domain and contentLength.
    EXPECT_EQ(back.SerializeAsString(), bytes);
}

TEST(datamodel, UpLogResponse_parseTable) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* retCode;  // null: the answer must not parse
    };
    // Parsing fails when a required field is absent, even if the bytes are well formed: base, its
    // retCode and an entry's value are such fields. A host with just a domain and a mime part with
    // just data do parse. The truncated row announces 8 bytes and holds 3.
    const Case cases[] = {
        {"retCode only", Bytes({0x0a, 0x08, 0x0a, 0x06, '0', '0', '0', '0', '0', '0'}), "000000"},
        // An unknown field (number 9, varint) inside base is carried and ignored.
        {"unknown field", Bytes({0x0a, 0x0a, 0x0a, 0x06, '0', '0', '0', '0', '0', '0', 0x48, 0x01}),
         "000000"},
        {"mimes and serverHosts",
         Bytes({0x0a, 0x0e, 0x0a, 0x01, '1', 0x2a, 0x03, 0x0a, 0x01, 'h', 0xa2, 0x06, 0x03, 0x1a,
                0x01, 'x'}),
         "1"},
        {"empty body", "", nullptr},
        {"base without retCode", Bytes({0x0a, 0x02, 0x12, 0x00}), nullptr},
        {"entry without value",
         Bytes({0x0a, 0x08, 0x0a, 0x01, '1', 0x22, 0x03, 0x0a, 0x01, 'k'}), nullptr},
        {"truncated", Bytes({0x0a, 0x08, 0x0a, 0x06, '0'}), nullptr},
    };
    for (const Case& c : cases) {
        DataModel::UpLogResponse response;
        const bool parsed =
            response.ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(parsed, c.retCode != nullptr) << c.name;
        // An answer that parsed against expectation has a null retCode, which must not reach the
        // string comparison.
        if (parsed && c.retCode != nullptr) {
            EXPECT_EQ(response.base().retcode(), c.retCode) << c.name;
        }
    }
}

}  // namespace
