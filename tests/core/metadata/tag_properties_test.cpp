/*
 * Checks the rules for fields outside the nine main keys, working on maps in memory without any
 * audio file. join_totals moves separate totals into the track and disc numbers, add_extra_fields
 * picks the properties worth keeping, and two helpers translate between property names and
 * freeform atom names.
 */
#include "metadata/tag_properties.h"

#include <gtest/gtest.h>

using namespace tonvale;

TEST(TagProperties, TotalsJoinTheNumbersTheyBelongTo)
{
    using Fields = QMap<QString, QStringList>;
    // A total is used up even when it changes nothing: both "6/12" with a total of 8 and "6" with
    // an empty total leave no field behind. It stays only when there is no number to join.
    // DISCTOTAL goes before TOTALDISCS, so 1 with totals 2 and 3 becomes "1/2" and both fields go.
    const struct {
        const char* name;
        QMap<QString, QString> texts;
        Fields fields;
        QMap<QString, QString> joined;
        Fields left;
    } cases[] = {
        {"track and its total", {{"tracknumber", "6"}}, {{"TRACKTOTAL", {"8"}}}, {{"tracknumber", "6/8"}}, {}},
        {"the other name of the total", {{"tracknumber", "6"}}, {{"TOTALTRACKS", {" 8 "}}}, {{"tracknumber", "6/8"}}, {}},
        {"a number with a total of its own keeps it",
         {{"tracknumber", "6/12"}}, {{"TRACKTOTAL", {"8"}}}, {{"tracknumber", "6/12"}}, {}},
        {"an empty total changes nothing", {{"tracknumber", "6"}}, {{"TRACKTOTAL", {""}}}, {{"tracknumber", "6"}}, {}},
        {"a total without its number stays a field", {}, {{"TRACKTOTAL", {"8"}}}, {}, {{"TRACKTOTAL", {"8"}}}},
        {"disc totals, the first name first",
         {{"discnumber", "1"}},
         {{"DISCTOTAL", {"2"}}, {"TOTALDISCS", {"3"}}, {"MOOD", {"calm"}}},
         {{"discnumber", "1/2"}},
         {{"MOOD", {"calm"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackMetadata metadata;
        metadata.texts = c.texts;
        metadata.extra_fields = c.fields;
        // Changes the metadata in place, so both maps are compared: what was joined and what is
        // left.
        join_totals(metadata);
        EXPECT_EQ(metadata.texts, c.joined);
        EXPECT_EQ(metadata.extra_fields, c.left);
    }
}

TEST(TagProperties, ExtraFieldsLeaveOutTheNineKeysAndWhatWouldBeWrong)
{
    TagLib::PropertyMap properties;
    properties.insert("TITLE", TagLib::StringList("t"));
    properties.insert("TRACKNUMBER", TagLib::StringList("3"));
    properties.insert("ENCODER", TagLib::StringList("Lavf59.27.100"));
    properties.insert("ENCODEDBY", TagLib::StringList("x"));
    properties.insert("COMMENT", TagLib::StringList("c"));
    properties.insert("ARTISTS", to_taglib(QStringList{"A", "B"}));
    // Measured on the input: a player would apply them on top of our level.
    properties.insert("REPLAYGAIN_TRACK_GAIN", TagLib::StringList("-6.2 dB"));
    properties.insert("REPLAYGAIN_ALBUM_PEAK", TagLib::StringList("0.98"));
    properties.insert("R128_TRACK_GAIN", TagLib::StringList("-1024"));
    // Left out although COMMENT itself is kept, so the part after the colon matters.
    properties.insert("COMMENT:ITUNNORM", TagLib::StringList(" 000003E8"));
    properties.insert("ITUNSMPB", TagLib::StringList(" 00000000 00000840"));
    properties.insert("LENGTH", TagLib::StringList("240000"));
    TrackMetadata metadata;
    add_extra_fields(properties, metadata);
    EXPECT_EQ(metadata.extra_fields, (QMap<QString, QStringList>{{"COMMENT", {"c"}}, {"ARTISTS", {"A", "B"}}}));
    // The main keys are passed over and not copied into texts, so filling those is left to the
    // caller.
    EXPECT_TRUE(metadata.texts.isEmpty());

    // The way there and back gives the upper-case property name, whatever the case of the input. A
    // prefix with no name after it and an ordinary atom both give nullopt.
    EXPECT_EQ(property_for_freeform_atom(freeform_atom_for("Mood")), QStringLiteral("MOOD"));
    EXPECT_EQ(property_for_freeform_atom("----:com.apple.iTunes:"), std::nullopt);
    EXPECT_EQ(property_for_freeform_atom("\251cmt"), std::nullopt);
}
