#include "core/JsonDocument.h"

#include <gtest/gtest.h>

TEST(JsonDocument, GetValTakesOnlyValuesOfTheRightKind)
{
    const auto json
        = JsonDocument::Parse(R"({"int":320,"text":"320","real":320.5,"null":null,"big":4294967296,)"
                              R"("neg":-5,"s":"a\u0000b","obj":{"int":1}})");
    ASSERT_NE(json, nullptr);
    const auto& root = json->document();
    EXPECT_EQ(GetVal<int>(root, "int", -1), 320);
    EXPECT_EQ(GetVal<int>(root, "neg", -1), -5);
    EXPECT_EQ(GetVal<int>(root, "text", -1), -1);
    EXPECT_EQ(GetVal<int>(root, "real", -1), -1);
    EXPECT_EQ(GetVal<int>(root, "null", -1), -1);
    EXPECT_EQ(GetVal<int>(root, "big", -1), -1);
    EXPECT_EQ(GetVal<int>(root, "missing", -1), -1);
    EXPECT_EQ(GetVal<std::string>(root, "text", "d"), "320");
    EXPECT_EQ(GetVal<std::string>(root, "s", "d"), std::string("a\0b", 3));
    EXPECT_EQ(GetVal<std::string>(root, "int", "d"), "d");
    EXPECT_EQ(GetVal<std::string>(root, "null", "d"), "d");
    EXPECT_EQ(GetVal<int>(root["obj"], "int", -1), 1);
    EXPECT_EQ(GetVal<int>(root["int"], "int", -1), -1);
}

TEST(JsonDocument, BadTextGivesNoDocument)
{
    EXPECT_EQ(JsonDocument::Parse(R"({"a": [1, 2)"), nullptr);
    EXPECT_EQ(JsonDocument::Parse(""), nullptr);
    EXPECT_FALSE(JsonDocument(R"({"a")").success());

    // The text ends at its first NUL.
    const auto cut = JsonDocument::Parse(std::string("{\"a\":1}\0garbage", 15));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(GetVal<int>(cut->document(), "a", 0), 1);
}

TEST(JsonDocument, DeepNestingDoesNotExhaustTheStack)
{
    const size_t depth = 100000;
    EXPECT_EQ(JsonDocument::Parse(std::string(depth, '[')), nullptr);
    EXPECT_EQ(JsonDocument::Parse(std::string(depth, '{')), nullptr);

    const auto deep = JsonDocument::Parse(std::string(depth, '[') + std::string(depth, ']'));
    ASSERT_NE(deep, nullptr);
    EXPECT_TRUE(deep->document().IsArray());
}
