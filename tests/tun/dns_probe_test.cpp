/*
 * Builds DNS messages byte by byte and checks the probe's query, its judgement of a response and
 * its name reader against them. An Answer starts with a valid header and question; a case changes
 * what it is about, and bytes() turns the result into wire form with the help of name() and
 * put16(). The validator returns an empty optional for an accepted response and otherwise the text
 * of the refusal. The name tests skip Answer and give raw bytes to read_dns_name, which also moves
 * the caller's offset.
 */
#include "tun/dns_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimvale::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// DNS numbers are big-endian, so the high byte goes first: 0x1234 becomes 0x12, 0x34. Bits above
// the lower sixteen are dropped.
void put16(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Writes each label behind its length byte and closes with a zero: "b.example" becomes 1, 'b', 7,
// "example", 0, eleven bytes in all. Lengths are not checked, so labels must stay within 63, above
// which the length byte no longer reads as a plain label.
Bytes name(std::string_view dotted) {
  Bytes out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    const auto dot = dotted.find('.', start);
    const auto label = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Owner and data are kept in wire form, so a case can use a compressed or malformed name as it is.
// The defaults, type 1 and class 1, mean an IPv4 address record of the Internet class.
struct Record {
  Bytes owner;
  unsigned type = 1;
  unsigned klass = 1;
  Bytes data;
};

Record a(Bytes owner, std::initializer_list<std::uint8_t> address) { return {std::move(owner), 1, 1, Bytes(address)}; }
// Type 5 is CNAME. The target is raw bytes, which lets a case cut it short or pad it.
Record cname(Bytes owner, Bytes target) { return {std::move(owner), 5, 1, std::move(target)}; }

constexpr std::uint16_t kId = 0x1234;
// The two top bits mark a compression pointer and the other fourteen give an offset. Offset 12 is
// where the question's name starts, right behind the fixed header.
const Bytes kPointerToQuestion = {0xC0, 12};

// An answer to the probe's query: header flags, the question (name and type), the records.
struct Answer {
  std::uint16_t id = kId;
  // 0x81 is the response bit plus recursion desired; the 0x80 in the next byte is recursion
  // available with response code 0, no error.
  std::uint8_t flags1 = 0x81;
  std::uint8_t flags2 = 0x80;
  unsigned qdcount = 1;
  // Left empty, the header counts the records really present. A case sets it to make the header
  // disagree with them.
  std::optional<unsigned> ancount;
  std::string question = "example.com";
  unsigned qtype = 1;
  std::vector<Record> records;

  [[nodiscard]] Bytes bytes() const {
    Bytes out;
    put16(out, id);
    out.push_back(flags1);
    out.push_back(flags2);
    put16(out, qdcount);
    put16(out, ancount.value_or(records.size()));
    // The authority and additional sections are always empty.
    put16(out, 0);
    put16(out, 0);
    const Bytes q = name(question);
    out.insert(out.end(), q.begin(), q.end());
    put16(out, qtype);
    put16(out, 1);
    for (const auto& r : records) {
      out.insert(out.end(), r.owner.begin(), r.owner.end());
      put16(out, r.type);
      put16(out, r.klass);
      // A time to live of 60 seconds, as four big-endian bytes.
      out.insert(out.end(), {0, 0, 0, 60});
      // The length comes from the data itself, so a name inside that data can end before or after
      // the stated length.
      put16(out, r.data.size());
      out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
  }
};

TEST(DnsProbeQuery, IsTheTwentyNineBytesOfOneRecursiveAQueryForExampleCom) {
  const auto query = build_dns_probe_query(0x1234);
  // Twelve header bytes, thirteen for the name and four for type and class make 29. The 0x01 in
  // the third byte asks for recursion.
  const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm',
                          'p',  'l',  'e',  3,    'c', 'o', 'm', 0, 0, 1, 0, 1};
  EXPECT_EQ(Bytes(query.begin(), query.end()), expected);
}

TEST(DnsProbeAnswer, IsAcceptedOnlyWhenWellFormedAndAUsableAddressAnswersTheName) {
  const auto ok = [](Answer answer) { return answer; };
  struct Case {
    std::string name;
    Answer answer;
    std::optional<std::string_view> failure;
  };
  Answer aa_no_rd;
  // 0x84 is the response bit plus authoritative answer, with recursion desired left clear.
  aa_no_rd.flags1 = 0x84;
  aa_no_rd.records = {a(kPointerToQuestion, {93, 184, 216, 34})};
  // Each call starts from a fresh answer with one usable address, so a change in one case cannot
  // reach another.
  const auto with = [](auto change) {
    Answer answer;
    answer.records = {a(kPointerToQuestion, {93, 184, 216, 34})};
    change(answer);
    return answer;
  };
  // The low four bits of flags2 hold the response code: 2 is servfail, while 3 and 5 share the
  // refused text. The servfail case also sets the question count to 0, which shows that the code
  // is judged before the counts. In the two malformed CNAME cases the target's name must fill its
  // data exactly: one has a spare byte behind the name, the other loses its last two bytes, so its
  // label of length 7 reaches into the next record.
  const Case cases[] = {
      {"plain answer", with([](Answer&) {}), std::nullopt},
      {"aa set, rd clear", ok(aa_no_rd), std::nullopt},
      {"private address", with([](Answer& x) { x.records = {a(name("example.com"), {10, 0, 0, 1})}; }), std::nullopt},
      {"upper-case question", with([](Answer& x) { x.question = "EXAMPLE.COM"; }), std::nullopt},
      {"other id", with([](Answer& x) { x.id = 0x4321; }), kDnsInvalidText},
      {"a query", with([](Answer& x) { x.flags1 = 0x01; }), kDnsInvalidText},
      {"truncated", with([](Answer& x) { x.flags1 = 0x83; }), kDnsInvalidText},
      {"servfail before counts", with([](Answer& x) { x.flags2 = 0x82; x.qdcount = 0; }), kDnsServfailText},
      {"nxdomain", with([](Answer& x) { x.flags2 = 0x83; }), kDnsRefusedText},
      {"refused", with([](Answer& x) { x.flags2 = 0x85; }), kDnsRefusedText},
      {"no answers", with([](Answer& x) { x.records.clear(); }), kDnsInvalidText},
      {"65 answers", with([](Answer& x) { x.ancount = 65; }), kDnsInvalidText},
      {"answer count beyond the records", with([](Answer& x) { x.ancount = 2; }), kDnsInvalidText},
      {"other question", with([](Answer& x) { x.question = "example.org"; }), kDnsInvalidText},
      {"aaaa question", with([](Answer& x) { x.qtype = 28; }), kDnsInvalidText},
      {"loopback only", with([](Answer& x) { x.records = {a(kPointerToQuestion, {127, 0, 0, 1})}; }), kDnsNoAddressText},
      {"zero only", with([](Answer& x) { x.records = {a(kPointerToQuestion, {0, 0, 0, 0}), a(kPointerToQuestion, {255, 255, 255, 255})}; }), kDnsNoAddressText},
      {"multicast only", with([](Answer& x) { x.records = {a(kPointerToQuestion, {239, 1, 1, 1})}; }), kDnsNoAddressText},
      {"cname to an answered name", with([](Answer& x) { x.records = {cname(kPointerToQuestion, name("edge.example.net")), a(name("edge.example.net"), {1, 2, 3, 4})}; }), std::nullopt},
      {"cname, address of a third name", with([](Answer& x) { x.records = {cname(kPointerToQuestion, name("edge.example.net")), a(name("third.example.net"), {1, 2, 3, 4})}; }), kDnsNoAddressText},
      {"cname loop", with([](Answer& x) { x.records = {cname(kPointerToQuestion, name("b.example")), cname(name("b.example"), kPointerToQuestion)}; }), kDnsNoAddressText},
      {"cname target ends early", with([](Answer& x) { Bytes t = name("b.example"); t.push_back(0); x.records = {cname(kPointerToQuestion, t), a(name("b.example"), {1, 2, 3, 4})}; }), kDnsInvalidText},
      {"cname target runs past its data", with([](Answer& x) { Bytes t = name("b.example"); t.pop_back(); t.pop_back(); x.records = {cname(kPointerToQuestion, t), a(name("b.example"), {1, 2, 3, 4})}; }), kDnsInvalidText},
      {"address longer than four bytes skipped", with([](Answer& x) { x.records = {{kPointerToQuestion, 1, 1, Bytes{1, 2, 3, 4, 5}}}; }), kDnsNoAddressText},
      {"other class skipped", with([](Answer& x) { x.records = {{kPointerToQuestion, 1, 3, Bytes{1, 2, 3, 4}}}; }), kDnsNoAddressText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_dns_probe_response(c.answer.bytes(), kId), c.failure);
  }
  // The record still states four bytes of address, but only three are left.
  Bytes cut = with([](Answer&) {}).bytes();
  cut.pop_back();
  EXPECT_EQ(validate_dns_probe_response(cut, kId), kDnsInvalidText) << "record data past the end";
  EXPECT_EQ(validate_dns_probe_response(Bytes{0x12, 0x34, 0x81}, kId), kDnsInvalidText) << "three bytes";
}

TEST(DnsName, IsReadWithinItsBoundsAndStepLimit) {
  struct Case {
    std::string name;
    Bytes message;
    std::size_t start;
    std::optional<std::string> read;
    // Where the offset must stand after a successful read: behind the name as written at the
    // start, not behind a pointer's target. A two-byte pointer read at 5 leaves it at 7.
    std::size_t offset_after;
  };
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  Bytes two_fifty_four;  // 3 labels of 63 and one of 61: 64*3 + 62 = 254
  for (int i = 0; i < 3; ++i) {
    two_fifty_four.push_back(63);
    two_fifty_four.insert(two_fifty_four.end(), 63, 'b');
  }
  // The 254 counts every label with its length byte but not the closing zero. That makes 255 bytes
  // on the wire, the DNS limit, and 253 characters once the labels are joined by dots.
  two_fifty_four.push_back(61);
  two_fifty_four.insert(two_fifty_four.end(), 61, 'c');
  two_fifty_four.push_back(0);
  // For the pointer to a pointer, reading starts at 5, goes to 3 and from there to 0, where "x"
  // stands. 0x40 has only one of the two top bits set, so it is neither a label length nor a
  // pointer.
  const Case cases[] = {
      {"plain, letters lowered", {3, 'W', 'w', 'W', 2, 'i', 'O', 0}, 0, "www.io", 8},
      {"root", {0}, 0, "", 1},
      {"pointer to a pointer", {1, 'x', 0, 0xC0, 0, 0xC0, 3}, 5, "x", 7},
      {"label then pointer", {1, 'x', 0, 1, 'y', 0xC0, 0}, 3, "y.x", 7},
      {"pointer at itself", {0xC0, 0}, 0, std::nullopt, 0},
      {"pointer past the end", {0xC0, 9}, 0, std::nullopt, 0},
      {"pointer without its second byte", {0xC0}, 0, std::nullopt, 0},
      {"length byte 0x40", {0x40, 'a', 0}, 0, std::nullopt, 0},
      {"byte 0x80 in a label", {2, 'a', 0x80, 0}, 0, std::nullopt, 0},
      {"label past the end", {5, 'a', 'b'}, 0, std::nullopt, 0},
      {"no end", {1, 'a'}, 0, std::nullopt, 0},
      {"longer than 254", long_name, 0, std::nullopt, 0},
      {"exactly 254", two_fifty_four, 0, std::string(63, 'b') + "." + std::string(63, 'b') + "." + std::string(63, 'b') + "." + std::string(61, 'c'), two_fifty_four.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t offset = c.start;
    const auto read = read_dns_name(c.message, offset);
    EXPECT_EQ(read, c.read);
    // After a failed read the offset is left unchecked, so the 0 in those cases is only a filler.
    if (c.read) {
      EXPECT_EQ(offset, c.offset_after);
    }
  }
}

TEST(DnsName, AChainOfPointersStopsAtTheStepBound) {
  // Each pointer points at the one before it; the first is a label. Reading from the far end follows
  // them all: up to 127 of them read, more fail.
  for (const auto& [pointers, readable] : {std::pair{126, true}, std::pair{128, false}}) {
    // The name takes bytes 0 to 2, so the first pointer lies at 3 and each further one two bytes
    // later. With 126 pointers the last is at 253, and reading starts there.
    Bytes message = {1, 'z', 0};
    std::size_t last = 0;
    for (int i = 0; i < pointers; ++i) {
      const std::size_t here = message.size();
      message.push_back(static_cast<std::uint8_t>(0xC0 | (last >> 8)));
      message.push_back(static_cast<std::uint8_t>(last & 0xFF));
      last = here;
    }
    std::size_t offset = last;
    EXPECT_EQ(read_dns_name(message, offset).has_value(), readable) << pointers;
  }
}

TEST(DnsProbeAnswer, TheNextRecordIsReadRightBehindACompressedOwner) {
  Answer answer;
  // The CNAME's target is "b" followed by a pointer to the question, so b.example.com. The address
  // record's owner points at that target, so the answer is accepted only if both pointers resolve
  // and the record's fixed fields are read right behind its two-byte owner.
  answer.records = {cname(kPointerToQuestion, Bytes{1, 'b', 0xC0, 12}), a(Bytes{0xC0, 41}, {8, 8, 4, 4})};
  // The CNAME's target starts at byte 41: header 12 + question 17 + owner 2 + fixed 10.
  EXPECT_EQ(validate_dns_probe_response(answer.bytes(), kId), std::nullopt);
}

}  // namespace
}  // namespace brimvale::tun
