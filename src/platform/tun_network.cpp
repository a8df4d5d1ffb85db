/*
 * Answers questions about interfaces and routes over rtnetlink, reads the process's capabilities
 * and opens a UDP socket tied to one interface. A netlink query follows one path: new_request lays
 * out header and body, append_attribute adds to it, ask_kernel sends it and picks out the wanted
 * answer, and for_each_attribute walks that answer. read_link builds on these and serves the three
 * LinuxTunNetwork methods, so their LUIDs come from the same type and index facts. Failures of
 * these queries travel as positive errno values, with EPROTO for a malformed answer.
 */
#include "platform/tun_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/system_error.h"

namespace brimvale::platform {

namespace {

#ifndef IP_UNICAST_IF
inline constexpr int IP_UNICAST_IF = 50;
#endif

// A netlink datagram longer than this is cut off by recv, and the length check in ask_kernel then
// reports EPROTO.
inline constexpr std::size_t kReplyBuffer = 32 * 1024;

// One request to the kernel's routing socket and the first answer to it: the message of type
// `wanted` (its payload), or the error number the kernel gave.
struct Reply {
  std::vector<std::uint8_t> payload;
};

// Opens a fresh socket for each request, so no answer to an earlier one can be waiting in it.
// Messages of other types are skipped until the wanted one or an error arrives.
std::expected<Reply, std::uint32_t> ask_kernel(std::vector<std::uint8_t> request, std::uint16_t wanted) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return std::unexpected(static_cast<std::uint32_t>(errno));
  // Five seconds for each recv, not for the whole exchange; when it runs out, recv fails with
  // EAGAIN and that becomes the result.
  const timeval limit{5, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  auto* header = reinterpret_cast<nlmsghdr*>(request.data());
  // The length can only be set here, once the attributes have been appended; new_request leaves it
  // at 0.
  header->nlmsg_len = static_cast<std::uint32_t>(request.size());
  header->nlmsg_seq = 1;
  if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(static_cast<std::uint32_t>(errno));
  }
  std::vector<std::uint8_t> buffer(kReplyBuffer);
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(static_cast<std::uint32_t>(errno));
    }
    auto remaining = static_cast<std::size_t>(got);
    const std::uint8_t* at = buffer.data();
    while (remaining >= sizeof(nlmsghdr)) {
      nlmsghdr message{};
      std::memcpy(&message, at, sizeof message);
      // A length below the header size would make body_size wrap around, and one above what was
      // received would read past the data.
      if (message.nlmsg_len < sizeof(nlmsghdr) || message.nlmsg_len > remaining) return std::unexpected(EPROTO);
      const std::uint8_t* body = at + NLMSG_HDRLEN;
      const std::size_t body_size = message.nlmsg_len - NLMSG_HDRLEN;
      if (message.nlmsg_type == NLMSG_ERROR) {
        if (body_size < sizeof(int)) return std::unexpected(EPROTO);
        int code = 0;
        std::memcpy(&code, body, sizeof code);
        if (code == 0) return std::unexpected(EPROTO);  // an acknowledgement without the answer
        // The kernel sends the error negated: -19 in the message becomes 19, ENODEV.
        return std::unexpected(static_cast<std::uint32_t>(-code));
      }
      if (message.nlmsg_type == wanted) return Reply{std::vector<std::uint8_t>(body, body + body_size)};
      // Messages start on 4-byte boundaries, so one of 45 bytes is stepped over as 48. The last
      // may come without its padding, hence the test for a step that reaches the end.
      const std::size_t step = NLMSG_ALIGN(message.nlmsg_len);
      if (step >= remaining) break;
      at += step;
      remaining -= step;
    }
  }
}

// The attribute's length leaves out the padding while the buffer grows by the padded size. The
// name "tun0" with its ending null is 5 bytes: rta_len is 9, the message grows by 12, and the 3
// bytes left over stay zero.
void append_attribute(std::vector<std::uint8_t>& message, std::uint16_t type, const void* data, std::size_t size) {
  rtattr attribute{};
  attribute.rta_type = type;
  attribute.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
  const std::size_t start = message.size();
  message.resize(start + RTA_SPACE(size), 0);
  std::memcpy(message.data() + start, &attribute, sizeof attribute);
  std::memcpy(message.data() + start + RTA_LENGTH(0), data, size);
}

template <typename Body>
std::vector<std::uint8_t> new_request(std::uint16_t type, const Body& body) {
  // NLMSG_SPACE pads the body, so the first attribute appended afterwards starts on an aligned
  // offset.
  std::vector<std::uint8_t> message(NLMSG_SPACE(sizeof(Body)), 0);
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_REQUEST;
  std::memcpy(message.data(), &header, sizeof header);
  std::memcpy(message.data() + NLMSG_HDRLEN, &body, sizeof body);
  return message;
}

// Walks the attributes in `data`, bounds-checked, handing each (type, payload) to `visit`.
template <typename Visit>
void for_each_attribute(const std::uint8_t* data, std::size_t size, Visit visit) {
  while (size >= sizeof(rtattr)) {
    rtattr attribute{};
    std::memcpy(&attribute, data, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size) return;
    // The mask strips the flag bits that share the type field, such as the nested mark; with them
    // in place a comparison with IFLA_LINKINFO could miss.
    visit(static_cast<std::uint16_t>(attribute.rta_type & NLA_TYPE_MASK), data + RTA_LENGTH(0),
          attribute.rta_len - RTA_LENGTH(0));
    const std::size_t step = RTA_ALIGN(attribute.rta_len);
    if (step >= size) return;
    data += step;
    size -= step;
  }
}

struct LinkFacts {
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::uint32_t type = kInterfaceTypeOther;
};

// The kind is tested first because a tap device also has the kind "tun" but reports ARPHRD_ETHER,
// and would otherwise count as Ethernet.
std::uint32_t interface_type(const ifinfomsg& info, std::string_view kind) {
  if (kind == "tun") return kInterfaceTypeProprietaryVirtual;
  if ((info.ifi_flags & IFF_LOOPBACK) != 0) return kInterfaceTypeLoopback;
  if (info.ifi_type == ARPHRD_ETHER) return kInterfaceTypeEthernet;
  return kInterfaceTypeOther;
}

// Finds one link either by name, with index 0, or by index, without a name. The answer's own index
// is returned, which is how a name turns into an index.
std::expected<LinkFacts, std::uint32_t> read_link(std::optional<std::string_view> name, std::uint32_t index) {
  ifinfomsg query{};
  query.ifi_family = AF_UNSPEC;
  query.ifi_index = static_cast<int>(index);
  auto request = new_request(RTM_GETLINK, query);
  if (name) {
    // IFNAMSIZ counts the ending null, so 15 bytes is the longest name. A null inside the text
    // would end the name early and could match another device.
    if (name->empty() || name->size() >= IFNAMSIZ || name->find('\0') != std::string_view::npos) {
      return std::unexpected(ENODEV);
    }
    const std::string terminated(*name);
    append_attribute(request, IFLA_IFNAME, terminated.c_str(), terminated.size() + 1);
  }
  auto reply = ask_kernel(std::move(request), RTM_NEWLINK);
  if (!reply) return std::unexpected(reply.error());
  if (reply->payload.size() < NLMSG_ALIGN(sizeof(ifinfomsg))) return std::unexpected(EPROTO);
  ifinfomsg info{};
  std::memcpy(&info, reply->payload.data(), sizeof info);
  std::string kind;
  const std::size_t offset = NLMSG_ALIGN(sizeof(ifinfomsg));
  for_each_attribute(reply->payload.data() + offset, reply->payload.size() - offset,
                     [&kind](std::uint16_t type, const std::uint8_t* data, std::size_t size) {
                       // The kind sits one level down, inside IFLA_LINKINFO. A device without that
                       // attribute leaves `kind` empty and is judged by its flags and hardware
                       // type.
                       if (type != IFLA_LINKINFO) return;
                       for_each_attribute(data, size, [&kind](std::uint16_t inner, const std::uint8_t* text, std::size_t length) {
                         if (inner != IFLA_INFO_KIND) return;
                         // The payload normally ends in a null that must not become part of the
                         // kind; strnlen also stays within the payload when there is none.
                         kind.assign(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), length));
                       });
                     });
  if (info.ifi_index <= 0) return std::unexpected(EPROTO);
  return LinkFacts{static_cast<std::uint32_t>(info.ifi_index), info.ifi_flags, interface_type(info, kind)};
}

}  // namespace

std::uint32_t LinuxTunNetwork::alias_to_luid(std::string_view alias, std::uint64_t& luid) const {
  auto link = read_link(alias, 0);
  if (!link) return link.error();
  // A tun device with index 7 gives 0x0035000007000000: type 53 (0x35) on top, the index below it,
  // the low 24 bits zero.
  luid = make_interface_luid(link->type, link->index);
  return 0;
}

std::uint32_t LinuxTunNetwork::interface_entry(InterfaceRow& row) const {
  // Takes the index back out of the LUID: 0x0035000007000000 shifted right by 24 and masked gives
  // 7.
  const auto index = static_cast<std::uint32_t>((row.luid >> 24) & 0xFFFFFFu);
  if (index == 0) return ENODEV;
  auto link = read_link(std::nullopt, index);
  if (!link) return link.error();
  // Another device that took over the index is not the interface the LUID named.
  if (make_interface_luid(link->type, link->index) != row.luid) return ENODEV;
  row.index = link->index;
  row.type = link->type;
  // IFF_UP says the interface was switched on, IFF_LOWER_UP that its lower layer has carrier; one
  // without the other counts as down.
  const bool running = (link->flags & IFF_UP) != 0 && (link->flags & IFF_LOWER_UP) != 0;
  row.oper_status = running ? kOperStatusUp : kOperStatusDown;
  return 0;
}

std::uint32_t LinuxTunNetwork::best_route(const RouteDestination& destination, BestRoute& route) const {
  rtmsg query{};
  query.rtm_family = destination.ipv6 ? AF_INET6 : AF_INET;
  // A full-length prefix asks about this single address, so the kernel resolves the route it would
  // use for it.
  query.rtm_dst_len = destination.ipv6 ? 128 : 32;
  auto request = new_request(RTM_GETROUTE, query);
  append_attribute(request, RTA_DST, destination.address.data(), destination.ipv6 ? 16 : 4);
  auto reply = ask_kernel(std::move(request), RTM_NEWROUTE);
  if (!reply) return reply.error();
  if (reply->payload.size() < NLMSG_ALIGN(sizeof(rtmsg))) return EPROTO;
  rtmsg answer{};
  std::memcpy(&answer, reply->payload.data(), sizeof answer);
  std::uint32_t oif = 0;
  const std::size_t offset = NLMSG_ALIGN(sizeof(rtmsg));
  for_each_attribute(reply->payload.data() + offset, reply->payload.size() - offset,
                     [&oif](std::uint16_t type, const std::uint8_t* data, std::size_t size) {
                       if (type == RTA_OIF && size >= sizeof oif) std::memcpy(&oif, data, sizeof oif);
                     });
  // No interface has index 0, so this means the answer named no outgoing one.
  if (oif == 0) return ENETUNREACH;
  auto link = read_link(std::nullopt, oif);
  if (!link) return link.error();
  route.index = link->index;
  route.luid = make_interface_luid(link->type, link->index);
  // RTN_LOCAL covers the host's own addresses, which are delivered locally even when they belong
  // to another interface.
  route.loopback = answer.rtm_type == RTN_LOCAL || (link->flags & IFF_LOOPBACK) != 0;
  return 0;
}

ElevationReading read_process_elevation() {
  __user_cap_header_struct header{};
  // Version 3 spreads the capabilities over two 32-bit words, so the array needs both.
  // CAP_NET_ADMIN is 12, which is bit 12 of word 0.
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return ElevationReading{.elevated = false, .error = SystemError{errno}.text(), .failed = true};
  }
  const bool held = (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
  return ElevationReading{.elevated = held, .error = {}, .failed = false};
}

// Until release() at the end, `fd` owns the socket, so a failing step closes it. On success the
// caller owns the descriptor and must close it.
std::expected<int, PinnedSocketFailure> open_pinned_udp_socket(std::uint32_t index) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(PinnedSocketFailure{PinnedSocketStep::Create, errno});
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(PinnedSocketFailure{PinnedSocketStep::Create, errno});
  }
  // The option takes the index in network byte order: 3 is passed as the bytes 0, 0, 0, 3.
  const std::uint32_t pinned = htonl(index);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_UNICAST_IF, &pinned, sizeof pinned) != 0) {
    return std::unexpected(PinnedSocketFailure{PinnedSocketStep::Restrict, errno});
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(PinnedSocketFailure{PinnedSocketStep::NonBlocking, errno});
  }
  return fd.release();
}

}  // namespace brimvale::platform
