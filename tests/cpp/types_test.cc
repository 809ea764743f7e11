// The service-model values: names, fully-qualified names, port numbers, privacy, storage,
// periodicity with its rule sets, and the service configuration. Texts are checked exactly;
// serialised shapes through the JSON format (compact and pretty) and the value tree.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vando/format/binary_format.h"
#include "vando/ir/ir.h"
#include "vando/types/fully_qualified_name.h"
#include "vando/types/name.h"
#include "vando/types/periodicity.h"
#include "vando/types/port_number.h"
#include "vando/types/privacy.h"
#include "vando/types/service_configuration.h"
#include "vando/types/storage.h"

namespace vando::types {
namespace {

using format::JsonBinaryFormat;
using format::SerdeBinaryFormat;
using serde::Deserialize;
using serde::Deserializer;
using IR = ir::IntermediateRepresentation;

// The span borrows the characters of `s`, so the string behind it must outlive every use of the
// span. Callers pass a named string or a view that lives through the call.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failure to serialise is recorded with EXPECT and gives an empty string, so the caller's
// comparison also fails instead of reading an empty result. The streamed error() is evaluated only
// when the check fails, so it is not called on a success.
template <class T>
std::string to_json(const T& v, bool pretty = false) {
  auto bytes = JsonBinaryFormat{pretty}.serialise(v);
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Hands back the Result unchecked, because the tests use it both for values and for the exact text
// of errors.
template <class T>
Result<T> from_json(std::string_view text) {
  return JsonBinaryFormat{false}.with_deserialiser(
      as_bytes(text), [](Deserializer& d) { return Deserialize<T>::deserialize(d); });
}

// A success gives "(no error)", which none of the tables expects, so a case that should be
// rejected fails visibly when its input is accepted. The value itself is not touched, which lets
// the function take Result<void, E> as well.
template <class T, class E>
std::string error_text(const Result<T, E>& r) {
  return r ? std::string("(no error)") : r.error().to_string();
}

// The tree shows what JSON text leaves out, such as struct names, variant indexes and integer
// widths. A failed conversion is recorded and yields a default IR, so the test goes on to its
// comparison.
IR tree_of(serde::SerRef v) {
  Result<IR> tree = ir::to_ir(v);
  EXPECT_TRUE(tree) << tree.error().to_string();
  return tree ? std::move(*tree) : IR();
}

// For literals that are known to be valid names; inputs that may be rejected go through
// Name::from_str directly, so that the error can be looked at.
Name name(std::string_view s) { return Name::from_str(s).value(); }

FullyQualifiedName alpha_beta_gamma() {
  return {ClientName(name("alpha")), ProjectName(name("beta")), ServiceName(name("gamma"))};
}

// Must stay in the canonical form that RuleSet prints: DTSTART first, one line feed between the
// lines, none at the end. Tests compare printed text with it, and several JSON literals below
// repeat it by hand, so they have to change along with it.
constexpr std::string_view kDaily = "DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;COUNT=3";

// A text that does not parse fails the test, but kDaily is returned in its place so that the rest
// of the test can still run.
RuleSet rules(std::string_view text) {
  Result<RuleSet, RuleSetParseError> r = RuleSet::from_str(text);
  EXPECT_TRUE(r) << error_text(r);
  return r ? *r : RuleSet::from_str(kDaily).value();
}

// ---------------------------------------------------------------- names

// Names are inline values and the three roles do not mix.
static_assert(std::is_trivially_copyable_v<Name>);
// Allows the characters, one further byte and up to three bytes of padding: 24 bytes when
// kMaxLength is 20.
static_assert(sizeof(Name) <= 1 + Name::kMaxLength + 3);
// The limit is fixed here because the tables below have it written into their inputs and into
// messages such as "(21 > 20)".
static_assert(Name::MAX_LENGTH == 20);
static_assert(!std::is_convertible_v<ClientName, ServiceName>);
static_assert(!std::is_convertible_v<ServiceName, ProjectName>);
// A bare name must be wrapped explicitly, as alpha_beta_gamma() does. is_convertible looks at
// implicit conversions only, so this does not forbid the explicit constructor.
static_assert(!std::is_convertible_v<Name, ClientName>);

// Rejected input must give the same message from the bare check, from Name and from two of the
// role types, so the rules cannot drift apart between these ways in.
TEST(NameTest, ValidationTableAgreesAcrossEveryConstructor) {
  // Exactly 20 characters, the longest valid name; the case that appends "x" makes 21 and is the
  // shortest one that is too long.
  const std::string twenty = "abcdefghij0123456789";
  struct Case {
    std::string input;
    std::optional<std::string> error;  // none: valid
  };
  // The case with an embedded NUL gives its length explicitly: built from the pointer alone, the
  // string would stop at the NUL and become the valid name "ab". The case of 30 characters holds
  // spaces too, yet must report its length, which shows the order of the two checks.
  const Case cases[] = {
      {"", "empty string"},
      {"a", std::nullopt},
      {twenty, std::nullopt},
      {twenty + "x", "string exceeds maximum allowed length (21 > 20)"},
      {"007", std::nullopt},
      {"alphA", "invalid character; must be a-z, 0-9"},
      {"Alpha", "invalid character; must be a-z, 0-9"},
      {"al-pha", "invalid character; must be a-z, 0-9"},
      {"al_pha", "invalid character; must be a-z, 0-9"},
      {"al pha", "invalid character; must be a-z, 0-9"},
      {"caf\xc3\xa9", "invalid character; must be a-z, 0-9"},
      {std::string("ab\0c", 4), "invalid character; must be a-z, 0-9"},
      {"z9`{/:", "invalid character; must be a-z, 0-9"},  // the bytes just outside both ranges
      // The length is tested before the characters.
      {"this string has spaces in it!!", "string exceeds maximum allowed length (30 > 20)"},
      {std::string(21, 'A'), "string exceeds maximum allowed length (21 > 20)"},
  };
  for (const Case& c : cases) {
    // Names the input in any failure message, since the same checks run for each row of the table.
    SCOPED_TRACE(c.input);
    Result<void, NameError> checked = Name::validate_string(c.input);
    Result<Name, NameError> built = Name::from_str(c.input);
    Result<ClientName, NameError> client = ClientName::try_from(c.input);
    Result<ServiceName, NameError> service = ServiceName::try_from(c.input);
    if (c.error) {
      EXPECT_EQ(error_text(checked), *c.error);
      EXPECT_EQ(error_text(built), *c.error);
      EXPECT_EQ(error_text(client), *c.error);
      EXPECT_EQ(error_text(service), *c.error);
    } else {
      // ASSERT rather than EXPECT, because the lines after it dereference the results. It leaves
      // the whole test, so later rows are not run once a valid name is refused.
      ASSERT_TRUE(checked);
      ASSERT_TRUE(built);
      ASSERT_TRUE(client);
      EXPECT_EQ(built->str(), c.input);
      // The first star opens the Result, the second is the name's own operator and gives its text.
      EXPECT_EQ(**built, c.input);
      EXPECT_EQ(built->to_string(), c.input);
      EXPECT_EQ(client->str(), c.input);
      EXPECT_EQ(client->name(), *built);
    }
  }
}

TEST(NameTest, ErrorIdentity) {
  // The error keeps the length of the rejected text, not just the fact that it was too long: 25
  // comes back from length(), from the debug text and in the message.
  NameError e = Name::from_str(std::string(25, 'a')).error();
  EXPECT_EQ(e.kind(), NameError::Kind::TooLong);
  EXPECT_EQ(e.length(), 25u);
  EXPECT_EQ(e.debug_string(), "TooLong(25)");
  // Wrapping the error in the general error type must keep both its type name and its message.
  VANDOError boxed = e;
  EXPECT_EQ(boxed.type_name(), "vando_types::name::NameError");
  EXPECT_EQ(boxed.to_string(), "string exceeds maximum allowed length (25 > 20)");
  EXPECT_EQ(Name::from_str("").error(), NameError::empty_string());
}

TEST(NameTest, CopiesAndComparesByText) {
  Name a = name("abc");
  Name copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_NE(name("abcd"), a);
  // A shorter name is not equal to a longer one sharing its prefix (only `size` bytes count).
  EXPECT_NE(name("ab"), a);
  // The width is honoured for a role type: "abc" in a field of five gets two spaces on the left.
  // Privacy, tested below, ignores it.
  EXPECT_EQ(fmt::format("[{}|{:>5}]", a, ClientName(a)), "[abc|  abc]");
}

TEST(NameTest, SerialisedAsStringAndReadBackWithTheRules) {
  EXPECT_EQ(to_json(name("alpha")), R"("alpha")");
  EXPECT_EQ(to_json(ServiceName(name("gamma9"))), R"("gamma9")");
  // The text is validated again on reading, so serialised data cannot bring in a name that
  // from_str would refuse.
  EXPECT_EQ(from_json<ProjectName>(R"("beta")").value(), ProjectName(name("beta")));

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // A string that breaks a rule gives the same message as from_str, with nothing added around it.
  // A value of another type gives a message that names what was found and what a name looks like.
  // The list in braces lives until the loop ends, so `c` may refer into it.
  for (const Case& c : {
           Case{R"("")", "empty string"},
           Case{R"("Gamma")", "invalid character; must be a-z, 0-9"},
           Case{R"("abcdefghijklmnopqrstu")", "string exceeds maximum allowed length (21 > 20)"},
           Case{"5",
                "invalid type: integer `5`, expected a string of 1 to 20 characters, in "
                "a-z, 0-9"},
           Case{"null",
                "invalid type: unit value, expected a string of 1 to 20 characters, in "
                "a-z, 0-9"},
       }) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_text(from_json<Name>(c.json)), c.error);
    EXPECT_EQ(error_text(from_json<ClientName>(c.json)), c.error);
  }

  // A reader that is not self-describing is asked for a string and gets one.
  SerdeBinaryFormat binary;
  // Binary data carries no type marks to guide the reader, so this round trip fails if reading a
  // name asks for anything but what writing it produced.
  auto bytes = binary.serialise(ClientName(name("alpha")));
  ASSERT_TRUE(bytes);
  auto back = binary.with_deserialiser(
      *bytes, [](Deserializer& d) { return Deserialize<ClientName>::deserialize(d); });
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->str(), "alpha");
}

// ---------------------------------------------------------------- fully-qualified name

TEST(FullyQualifiedNameTest, DisplayAndSerialisedStruct) {
  FullyQualifiedName fqn = alpha_beta_gamma();
  EXPECT_EQ(fqn.to_string(), "alpha-beta-gamma");
  EXPECT_EQ(fmt::format("{}", fqn), "alpha-beta-gamma");
  EXPECT_EQ(to_json(fqn), R"({"client":"alpha","project":"beta","service":"gamma"})");

  // JSON has no place for the name of the struct, so the tree is used to check it, together with
  // the order of the fields.
  IR tree = tree_of(fqn);
  // The pointer leads into `tree`, which is why the tree is held in a variable rather than used as
  // a temporary. It is null when the node is of another kind.
  const IR::Struct* st = tree.get_if<IR::Struct>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->name, "FullyQualifiedName");
  // Stops the test before the loop indexes three fields that might not be there.
  ASSERT_EQ(st->fields.size(), 3u);
  const char* names[] = {"client", "project", "service"};
  const char* values[] = {"alpha", "beta", "gamma"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(st->fields[i].name, names[i]);
    // A field's value is held through a pointer, so it is checked before it is dereferenced.
    ASSERT_TRUE(st->fields[i].value);
    EXPECT_EQ(*st->fields[i].value, IR(values[i]));
  }
}

TEST(FullyQualifiedNameTest, ReadsMapAndSequenceForms) {
  // The same name must come out of the keys in declared order, out of shuffled keys, with an
  // unknown key whose nested value has to be skipped whole, and from an array read by position.
  for (std::string_view json : {
           R"({"client":"alpha","project":"beta","service":"gamma"})",
           R"({"service":"gamma","client":"alpha","project":"beta"})",
           R"({"client":"alpha","region":{"x":[1,2]},"project":"beta","service":"gamma"})",
           R"(["alpha","beta","gamma"])",
       }) {
    SCOPED_TRACE(json);
    Result<FullyQualifiedName> r = from_json<FullyQualifiedName>(json);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, alpha_beta_gamma());
  }
}

TEST(FullyQualifiedNameTest, ReadingErrors) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // A repeated key is an error even when both values agree, and an array that is too short reports
  // how many elements it had. The joined form "alpha-beta-gamma" is for display only and is not
  // read back.
  for (const Case& c : {
           Case{R"({"client":"alpha","project":"beta","service":"Gamma"})",
                "invalid character; must be a-z, 0-9"},
           Case{R"({"client":"alpha","service":"gamma"})", "missing field `project`"},
           Case{R"({"client":"alpha","client":"alpha","project":"beta","service":"gamma"})",
                "duplicate field `client`"},
           Case{R"(["alpha","beta"])",
                "invalid length 2, expected struct FullyQualifiedName with 3 elements"},
           Case{R"(["alpha","beta",""])", "empty string"},
           Case{R"("alpha-beta-gamma")",
                "invalid type: string \"alpha-beta-gamma\", expected struct FullyQualifiedName"},
       }) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_text(from_json<FullyQualifiedName>(c.json)), c.error);
  }

  // A key that is not a field name at all: only a value tree can hold one.
  IR::Map map;
  // JSON keys are strings, so the boolean key is put into the tree directly. The expected message
  // says that the failure arose while reading a key.
  map.entries.push_back({IR(true), IR("alpha")});
  IR tree(std::move(map));
  ir::IrDeserializer reader(tree);
  Result<FullyQualifiedName> r = Deserialize<FullyQualifiedName>::deserialize(reader);
  EXPECT_EQ(error_text(r),
            "error deserialising key: visitor error: invalid type: boolean `true`, expected field "
            "identifier");
}

// ---------------------------------------------------------------- port number

TEST(PortNumberTest, ParseTable) {
  struct Case {
    std::string_view text;
    // Tells apart two results that both hold no port: with an empty `error` the text was accepted
    // and means "none"; with an error it was rejected.
    std::optional<std::uint16_t> port;  // none with an empty error: no port
    std::string_view error;
  };
  const std::string_view kEmpty = "cannot parse integer from empty string";
  const std::string_view kDigit = "invalid digit found in string";
  const std::string_view kLarge = "number too large to fit in target type";
  const std::string_view kZero = "number would be zero for non-zero type";
  // The digits are taken from left to right and the first problem wins. In "99999x" the fifth 9
  // already passes 65535, so the number is too large before the x is seen; in "6553x" the value
  // 6553 still fits, so the x is reported. Zero is refused only after the whole text has been
  // read, so "+000" gives the zero message and not a digit error. "none" counts only as a whole
  // word, in any mix of case.
  for (const Case& c : {
           Case{"none", std::nullopt, ""},
           Case{"NONE", std::nullopt, ""},
           Case{"nOnE", std::nullopt, ""},
           Case{"1", 1, ""},
           Case{"8080", 8080, ""},
           Case{"+80", 80, ""},
           Case{"0080", 80, ""},
           Case{"65535", 65535, ""},
           Case{"", std::nullopt, kEmpty},
           Case{"0", std::nullopt, kZero},
           Case{"+000", std::nullopt, kZero},
           Case{"65536", std::nullopt, kLarge},
           Case{"99999999999999999999999", std::nullopt, kLarge},
           Case{"99999x", std::nullopt, kLarge},  // overflows before the bad digit is reached
           Case{"6553x", std::nullopt, kDigit},
           Case{"-1", std::nullopt, kDigit},
           Case{" 80", std::nullopt, kDigit},
           Case{"80 ", std::nullopt, kDigit},
           Case{"+", std::nullopt, kDigit},
           Case{"++80", std::nullopt, kDigit},
           Case{"0x50", std::nullopt, kDigit},
           Case{"nones", std::nullopt, kDigit},
           Case{"non", std::nullopt, kDigit},
       }) {
    SCOPED_TRACE(c.text);
    Result<PortNumber, ParseIntError> r = PortNumber::from_str(c.text);
    // An empty expected error marks a row that must parse; the messages defined above are all
    // non-empty.
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(r), c.error);
    } else {
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_EQ(r->get(), c.port);
    }
  }
  VANDOError boxed = PortNumber::from_str("x").error();
  EXPECT_EQ(boxed.type_name(), "vando_types::port_number::ParseIntError");
  EXPECT_EQ(boxed.debug_string(), "ParseIntError { kind: InvalidDigit }");
}

TEST(PortNumberTest, DisplayAndSerialisedAsOptionalU16) {
  struct Case {
    PortNumber port;
    std::string_view text;
    std::string_view json;
  };
  // A raw 0 is taken as "no port", while the text "0" is a parse error in the table above. Display
  // writes "None", but the serialised form is null.
  for (const Case& c :
       {Case{PortNumber::none(), "None", "null"}, Case{PortNumber::from_raw(0), "None", "null"},
        Case{PortNumber::from_raw(8080), "8080", "8080"},
        Case{PortNumber::from_raw(65535), "65535", "65535"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.port.to_string(), c.text);
    EXPECT_EQ(to_json(c.port), c.json);
  }
  // In the tree a port is an optional 16-bit integer, so the expected value is built with exactly
  // that type. JSON shows only the number or null.
  EXPECT_EQ(tree_of(PortNumber::from_raw(443)),
            IR(IR::Option{std::make_unique<IR>(std::uint16_t{443})}));
  EXPECT_EQ(tree_of(PortNumber::none()), IR(IR::Option{}));
}

// ---------------------------------------------------------------- privacy and storage

TEST(PrivacyTest, ParseDisplayAndVariants) {
  struct Case {
    std::string_view text;
    Privacy privacy;
  };
  // Letter case does not matter, but the whole text must match: the rejected inputs below include
  // a leading space and a missing last letter.
  for (const Case& c : {Case{"public", Privacy::Public}, Case{"Public", Privacy::Public},
                        Case{"PUBLIC", Privacy::Public}, Case{"cLiEnT", Privacy::Client},
                        Case{"project", Privacy::Project}}) {
    SCOPED_TRACE(c.text);
    Result<Privacy, BasicVANDOError> r = privacy_from_str(c.text);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.privacy);
  }
  for (std::string_view bad : {"private", "", " public", "publi", "Öffentlich"}) {
    SCOPED_TRACE(bad);
    Result<Privacy, BasicVANDOError> r = privacy_from_str(bad);
    // The rejected text is repeated unchanged, including the non-ASCII one; for the empty text the
    // message ends in the space after the colon.
    EXPECT_EQ(error_text(r), "Unknown privacy: " + std::string(bad));
    // EXPECT does not stop the test, so error() is read only when there is an error.
    if (!r) {
      EXPECT_EQ(r.error().type_name(), "vando_error::basic_vando_error::BasicVANDOError");
    }
  }

  // Privacy has two spellings: lower case for display, and the capitalised variant name for
  // serialising. The index is the variant's number in the tree, so reordering the variants would
  // break this table.
  struct Shape {
    Privacy privacy;
    std::string_view display;
    std::string_view variant;
    std::uint32_t index;
  };
  for (const Shape& s : {Shape{Privacy::Public, "public", "Public", 0},
                         Shape{Privacy::Client, "client", "Client", 1},
                         Shape{Privacy::Project, "project", "Project", 2}}) {
    SCOPED_TRACE(s.variant);
    EXPECT_EQ(display(s.privacy), s.display);
    EXPECT_EQ(to_json(s.privacy), "\"" + std::string(s.variant) + "\"");
    EXPECT_EQ(tree_of(s.privacy), IR(IR::UnitVariant{"Privacy", s.index, s.variant}));
  }
  // Privacy writes its text as is, whatever width is asked for.
  EXPECT_EQ(fmt::format("[{:>10}]", Privacy::Client), "[client]");
}

TEST(StorageTest, ParseDisplayPaddingAndVariants) {
  struct Case {
    std::string_view text;
    Storage storage;
  };
  for (const Case& c :
       {Case{"none", Storage::None}, Case{"NONE", Storage::None}, Case{"stream", Storage::Stream},
        Case{"STREAM", Storage::Stream}, Case{"StReAm", Storage::Stream}}) {
    SCOPED_TRACE(c.text);
    Result<Storage, ParseStorageError> r = storage_from_str(c.text);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.storage);
  }
  // Unlike the message for privacy, this one is fixed and does not repeat the rejected text.
  for (std::string_view bad : {"NoStorage", "streams", "", " none", "Nothing"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_text(storage_from_str(bad)), "Matching variant not found");
  }
  EXPECT_EQ(VANDOError(ParseStorageError()).type_name(), "vando_types::storage::ParseStorageError");

  EXPECT_EQ(fmt::format("{}|{}", Storage::None, Storage::Stream), "None|Stream");
  // Storage does pad, by the usual rules of fmt: "Stream" has six letters, so a width of eight
  // adds two spaces, and "None" centred in eight gets two on each side.
  EXPECT_EQ(fmt::format("[{:>8}]", Storage::Stream), "[  Stream]");
  EXPECT_EQ(fmt::format("[{:*<6}]", Storage::None), "[None**]");
  EXPECT_EQ(fmt::format("[{:^8}]", Storage::None), "[  None  ]");

  // Display and the serialised form share one spelling here, so this type has no separate
  // lower-case text as Privacy does.
  EXPECT_EQ(to_json(Storage::None), R"("None")");
  EXPECT_EQ(to_json(Storage::Stream), R"("Stream")");
  EXPECT_EQ(tree_of(Storage::None), IR(IR::UnitVariant{"Storage", 0, "None"}));
  EXPECT_EQ(tree_of(Storage::Stream), IR(IR::UnitVariant{"Storage", 1, "Stream"}));
}

// ---------------------------------------------------------------- rule sets

TEST(RuleSetTest, ParsesAndPrintsCanonicalText) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view text;
  };
  // Output order is DTSTART, RRULE, RDATE, EXDATE, with the input order kept inside each group. An
  // indented line counts as a line of its own: in iCalendar a leading space or tab would continue
  // the line before, yet the indented "rrule" must come out as a separate rule. Input may end its
  // lines with CRLF and hold blank ones, while the printed text has single line feeds and none at
  // the end.
  for (const Case& c : {
           Case{"already canonical", kDaily, kDaily},
           Case{"CRLF line ends, indentation, blank lines and lower-case names",
                "\n    dtstart:20240101T090000Z\r\n\r\n\trrule:FREQ=DAILY;COUNT=3\r\n   \n",
                kDaily},
           Case{"lines put in canonical order",
                "EXDATE:20240103T090000Z\nRDATE:20240110T120000Z\nRRULE:FREQ=DAILY;COUNT=5\n"
                "DTSTART:20240101T090000Z",
                "DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;COUNT=5\nRDATE:20240110T120000Z\n"
                "EXDATE:20240103T090000Z"},
           Case{"added dates alone are enough",
                "DTSTART;VALUE=DATE:20240101\nRDATE;VALUE=DATE:20240201",
                "DTSTART;VALUE=DATE:20240101\nRDATE;VALUE=DATE:20240201"},
           Case{"time zone kept, rule parts in libical's order",
                "DTSTART;TZID=Europe/London:20240101T090000\n"
                "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20241231T000000Z;INTERVAL=2",
                "DTSTART;TZID=Europe/London:20240101T090000\n"
                "RRULE:FREQ=WEEKLY;UNTIL=20241231T000000Z;INTERVAL=2;BYDAY=MO,WE"},
           // libical folds lines longer than 75 octets; the text has no folds.
           Case{"long rule unfolded",
                "DTSTART:20240101T000000Z\n"
                "RRULE:FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;"
                "BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20",
                "DTSTART:20240101T000000Z\n"
                "RRULE:FREQ=YEARLY;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,"
                "20;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12"},
           Case{"several rules and dates keep their order within a group",
                "DTSTART:20240101T090000Z\nRRULE:FREQ=WEEKLY\nRRULE:FREQ=DAILY\n"
                "EXDATE:20240109T090000Z\nEXDATE:20240102T090000Z",
                "DTSTART:20240101T090000Z\nRRULE:FREQ=WEEKLY\nRRULE:FREQ=DAILY\n"
                "EXDATE:20240109T090000Z\nEXDATE:20240102T090000Z"},
       }) {
    SCOPED_TRACE(c.name);
    Result<RuleSet, RuleSetParseError> r = RuleSet::from_str(c.input);
    ASSERT_TRUE(r) << error_text(r);
    // Compares the whole text, so a stray fold, a changed order or an extra line end fails the
    // case.
    EXPECT_EQ(r->text(), c.text);
    // The printed text parses back to the same rule set.
    Result<RuleSet, RuleSetParseError> again = RuleSet::from_str(r->text());
    // Equality is checked on the parsed objects, so printing must lose nothing that the comparison
    // looks at.
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_EQ(*again, *r);
  }
}

TEST(RuleSetTest, Rejections) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // EXDATE only takes dates away, so it does not count as a source of dates, while an RDATE
  // without a rule does. A carriage return is accepted only as part of a line end; alone inside a
  // line it is a control character. A line without a colon is quoted whole as its name. The last
  // text gives its length explicitly so that the view runs past the embedded NUL.
  for (const Case& c : {
           Case{"", "rule set has no DTSTART"},
           Case{"RRULE:FREQ=DAILY", "rule set has no DTSTART"},
           Case{"DTSTART:20240101T090000Z", "rule set has neither an RRULE nor an RDATE"},
           Case{"DTSTART:20240101T090000Z\nEXDATE:20240102T090000Z",
                "rule set has neither an RRULE nor an RDATE"},
           Case{"DTSTART:20240101T090000Z\nDTSTART:20240102T090000Z\nRRULE:FREQ=DAILY",
                "rule set has more than one DTSTART"},
           // libical's own messages pass through unchanged, before any check of ours.
           Case{"DTSTART:garbage\nRRULE:FREQ=DAILY",
                "Can't parse as DATE-TIME value in DTSTART property. Removing entire property: "
                "garbage"},
           Case{"DTSTART:20240101T090000Z\nRRULE:FREQ=SOMETIMES",
                "Can't parse as RECUR value in RRULE property. Removing entire property: "
                "FREQ=SOMETIMES"},
           Case{"DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;INTERVAL=0",
                "Can't parse as RECUR value in RRULE property. Removing entire property: "
                "FREQ=DAILY;INTERVAL=0"},
           // Only rule-set lines are accepted, so no component or other property gets in.
           Case{"DTSTART:20240101T090000Z\nSUMMARY:hello\nRRULE:FREQ=DAILY",
                "unexpected 'SUMMARY' line in rule set; expected DTSTART, RRULE, RDATE or EXDATE"},
           Case{"DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY\nEND:VEVENT\nBEGIN:VEVENT",
                "unexpected 'END' line in rule set; expected DTSTART, RRULE, RDATE or EXDATE"},
           Case{"DTSTART:20240101T090000Z\nX-RRULE:FREQ=DAILY",
                "unexpected 'X-RRULE' line in rule set; expected DTSTART, RRULE, RDATE or EXDATE"},
           Case{"FREQ=DAILY",
                "unexpected 'FREQ=DAILY' line in rule set; expected DTSTART, RRULE, RDATE or "
                "EXDATE"},
           Case{"DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY\rBEGIN:VALARM",
                "rule set text contains a control character"},
           Case{std::string_view("DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY\0X", 44),
                "rule set text contains a control character"},
       }) {
    SCOPED_TRACE(c.input);
    Result<RuleSet, RuleSetParseError> r = RuleSet::from_str(c.input);
    EXPECT_EQ(error_text(r), c.error);
    if (!r) {
      EXPECT_EQ(r.error().type_name(), "vando_types::periodicity::RuleSetParseError");
    }
  }
}

TEST(RuleSetTest, LongLibicalMessagesStayValidUtf8) {
  // libical cuts its messages at a fixed size, which can fall inside a two-byte character
  // depending on the parity of what comes before.
  for (std::size_t pad = 0; pad < 2; ++pad) {
    SCOPED_TRACE(pad);
    // The padding moves the first byte of each two-byte character from an even to an odd offset,
    // so whatever the fixed cut is, one of the two rounds puts it inside a character.
    std::string text = "DTSTART:" + std::string(pad, 'x');
    // 600 characters of two bytes make 1200 bytes of bad value, to push the message past the size
    // at which it is cut.
    for (int i = 0; i < 600; ++i) text.append("\xc3\xa9");
    // The rule is valid, so the bad DTSTART is the only thing that can be reported.
    text.append("\nRRULE:FREQ=DAILY");
    Result<RuleSet, RuleSetParseError> r = RuleSet::from_str(text);
    ASSERT_FALSE(r);
    // Kept in a variable because as_bytes() only borrows the text.
    std::string message = r.error().to_string();
    EXPECT_TRUE(serde::is_utf8(as_bytes(message)));
    // Only the beginning is compared, since the end depends on where the message was cut.
    EXPECT_TRUE(message.starts_with(
        "Can't parse as DATE-TIME value in DTSTART property. Removing entire property: " +
        std::string(pad, 'x') + "\xc3\xa9"))
        << message.substr(0, 100);
  }
}

// ---------------------------------------------------------------- periodicity

TEST(PeriodicityTest, DisplayAndSerialisedVariants) {
  RuleSet daily = rules(kDaily);
  struct Case {
    Periodicity periodicity;
    Periodicity::Kind kind;
    std::string display;
    std::string json;
  };
  // Display puts the rule text in with its real line feed, while in the raw JSON literals `\n` is
  // the two-character escape. A variant without rules is a bare string; one with rules is an
  // object with a single key.
  const Case cases[] = {
      {Periodicity::continuous(), Periodicity::Kind::Continuous, "continuous", R"("Continuous")"},
      {Periodicity::periodic_with_gpu(daily), Periodicity::Kind::PeriodicWithGPU,
       "with GPU, " + std::string(kDaily),
       R"({"PeriodicWithGPU":"DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;COUNT=3"})"},
      {Periodicity::periodic_without_gpu(daily), Periodicity::Kind::PeriodicWithoutGPU,
       "without GPU, " + std::string(kDaily),
       R"({"PeriodicWithoutGPU":"DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;COUNT=3"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.periodicity.kind(), c.kind);
    EXPECT_EQ(c.periodicity.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.periodicity), c.display);
    EXPECT_EQ(to_json(c.periodicity), c.json);
  }
  EXPECT_EQ(tree_of(cases[0].periodicity), IR(IR::UnitVariant{"Periodicity", 0, "Continuous"}));
  // The rule set appears in the tree as its canonical text in a string node, not as a structure of
  // its own.
  EXPECT_EQ(tree_of(cases[2].periodicity),
            IR(IR::NewTypeVariant{"Periodicity", 2, "PeriodicWithoutGPU",
                                  std::make_unique<IR>(std::string(kDaily))}));
  // Continuous has no rule set, which callers see as a null pointer, so rules() has to be checked
  // before it is dereferenced.
  EXPECT_EQ(cases[0].periodicity.rules(), nullptr);
  ASSERT_NE(cases[1].periodicity.rules(), nullptr);
  EXPECT_EQ(*cases[1].periodicity.rules(), daily);
}

TEST(PeriodicityTest, CopiesCompareByKindAndRules) {
  Periodicity a = Periodicity::periodic_with_gpu(rules(kDaily));
  Periodicity copy = a;
  EXPECT_EQ(copy, a);
  // The first comparison changes the kind under the same rules, the next one the rules under the
  // same kind, so equality has to look at both.
  EXPECT_NE(Periodicity::periodic_without_gpu(rules(kDaily)), a);
  EXPECT_NE(Periodicity::periodic_with_gpu(rules("DTSTART:20240101T090000Z\nRRULE:FREQ=WEEKLY")),
            a);
  EXPECT_EQ(Periodicity::continuous(), Periodicity::continuous());
}

// ---------------------------------------------------------------- service configuration

ServiceConfiguration alpha_config() {
  // The values are given by position, in the order in which the configuration prints them; the
  // three name parts have types of their own.
  FullyQualifiedName fqn = alpha_beta_gamma();
  return {fqn.client,        fqn.project,     fqn.service,
          Storage::Stream,   Privacy::Public, Periodicity::continuous(),
          PortNumber::none()};
}

TEST(ServiceConfigurationTest, SevenLineDisplay) {
  ServiceConfiguration config = alpha_config();
  EXPECT_EQ(config.to_string(),
            "client=alpha\nproject=beta\nservice=gamma\nstorage=Stream\nprivacy=public\n"
            "interval=continuous\nlisten=None");

  // Changes the fields after the name so that each takes a value different from the one printed
  // above.
  config.storage = Storage::None;
  config.privacy = Privacy::Project;
  config.periodicity = Periodicity::periodic_without_gpu(rules(kDaily));
  config.listen = PortNumber::from_raw(8080);
  // The rule text holds a line feed of its own, so a periodic service prints eight lines, not
  // seven, and the output cannot be split by line into fields. Display says "interval" where the
  // serialised form says "periodicity".
  EXPECT_EQ(fmt::format("{}", config),
            "client=alpha\nproject=beta\nservice=gamma\nstorage=None\nprivacy=project\n"
            "interval=without GPU, DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;COUNT=3\n"
            "listen=8080");
  // The name is put together from the three name fields, so the changes above leave it as it was.
  EXPECT_EQ(config.fully_qualified_name(), alpha_beta_gamma());
}

TEST(ServiceConfigurationTest, PrettyJsonAsPrinted) {
  // Here privacy is written as its variant name "Public", where display has "public", and a
  // missing port stays in the output as null instead of being left out.
  EXPECT_EQ(to_json(alpha_config(), true),
            "{\n"
            "  \"client\": \"alpha\",\n"
            "  \"project\": \"beta\",\n"
            "  \"service\": \"gamma\",\n"
            "  \"storage\": \"Stream\",\n"
            "  \"privacy\": \"Public\",\n"
            "  \"periodicity\": \"Continuous\",\n"
            "  \"listen\": null\n"
            "}");

  ServiceConfiguration periodic = alpha_config();
  periodic.periodicity = Periodicity::periodic_without_gpu(rules(kDaily));
  periodic.listen = PortNumber::from_raw(8080);
  // The variant with rules becomes a nested object, indented one level further. The line feed in
  // the rule text stays escaped, so it does not break the line of JSON.
  EXPECT_EQ(to_json(periodic, true),
            "{\n"
            "  \"client\": \"alpha\",\n"
            "  \"project\": \"beta\",\n"
            "  \"service\": \"gamma\",\n"
            "  \"storage\": \"Stream\",\n"
            "  \"privacy\": \"Public\",\n"
            "  \"periodicity\": {\n"
            "    \"PeriodicWithoutGPU\": \"DTSTART:20240101T090000Z\\nRRULE:FREQ=DAILY;COUNT=3\"\n"
            "  },\n"
            "  \"listen\": 8080\n"
            "}");
  // The compact form keeps the same fields in the same order with no white space between them. The
  // literal is only split for its length, just before the escaped line feed.
  EXPECT_EQ(to_json(periodic),
            R"({"client":"alpha","project":"beta","service":"gamma","storage":"Stream",)"
            R"("privacy":"Public","periodicity":{"PeriodicWithoutGPU":"DTSTART:20240101T090000Z)"
            R"(\nRRULE:FREQ=DAILY;COUNT=3"},"listen":8080})");

  IR tree = tree_of(periodic);
  const IR::Struct* st = tree.get_if<IR::Struct>();
  ASSERT_NE(st, nullptr);
  // The JSON above shows the fields but not the name of the struct, so only the name is checked
  // here.
  EXPECT_EQ(st->name, "ServiceConfiguration");
}

}  // namespace
}  // namespace vando::types
