/*
 * Moves frames and the file descriptors that go with them over a Unix socket without blocking.
 * sendSome writes what the socket takes and returns the new offset, which the caller passes in
 * again with the same bytes until it reaches their end. receiveSome does one read and hands
 * descriptors and bytes to a FrameDecoder, whose next() then yields the messages.
 */
#include <OstrelPlatformService/MessageSocket.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ostrel::platform::service {

std::size_t sendSome(int socket, std::span<const std::uint8_t> bytes, std::size_t offset,
                     std::span<const UniqueFd> descriptors) {
    iovec vector{const_cast<std::uint8_t*>(bytes.data() + offset), bytes.size() - offset};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxMessageDescriptors)];
    if (descriptors.size() > maxMessageDescriptors)
        throw MalformedMessage("too many descriptors for one message");
    // Descriptors travel with the first bytes only. If nothing could be sent, the offset stays 0
    // and the next call attaches them again; after a partial send they are already across and must
    // not go twice.
    if (offset == 0 && !descriptors.empty()) {
        const std::size_t size = sizeof(int) * descriptors.size();
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(size);
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(size);
        int* slots = reinterpret_cast<int*>(CMSG_DATA(rights));
        for (std::size_t i = 0; i < descriptors.size(); ++i)
            slots[i] = descriptors[i].get();
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // could end the process.
        const ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return offset + std::size_t(sent);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return offset;
        throw std::system_error(errno, std::generic_category(), "sendmsg");
    }
}

ReceiveResult receiveSome(int socket, FrameDecoder& decoder) {
    std::uint8_t bytes[64 * 1024];
    iovec vector{bytes, sizeof bytes};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxMessageDescriptors)];
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t received;
    do {
        // MSG_CMSG_CLOEXEC marks arriving descriptors at once, so a program started by another
        // thread can't inherit them.
        received = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReceiveResult::wouldBlock;
        // A reset by the peer is reported like an orderly close, so callers handle one case.
        if (errno == ECONNRESET)
            return ReceiveResult::closed;
        throw std::system_error(errno, std::generic_category(), "recvmsg");
    }
    // Take ownership of every descriptor before judging the message, so none
    // leaks when the connection is then closed.
    std::vector<UniqueFd> arrived;
    for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS)
            continue;
        // The length includes the header, so that comes off first: three descriptors leave 12
        // bytes, and 12 / 4 = 3.
        const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* slots = reinterpret_cast<const int*>(CMSG_DATA(part));
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, slots + i, sizeof fd);
            arrived.emplace_back(fd);
        }
    }
    // The kernel sets this flag when the control data did not fit. Throwing here closes the
    // descriptors held in arrived.
    if ((header.msg_flags & MSG_CTRUNC) != 0)
        throw MalformedMessage("more descriptors than one message may carry");
    for (auto& descriptor : arrived)
        decoder.appendDescriptor(std::move(descriptor));
    if (received == 0)
        return ReceiveResult::closed;
    decoder.append({bytes, std::size_t(received)});
    return ReceiveResult::received;
}

// The kernel records these values when the connection is made, so the process may have ended
// since.
PeerCredentials peerCredentials(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        throw std::system_error(errno, std::generic_category(), "SO_PEERCRED");
    return {credentials.pid, credentials.uid};
}

} // namespace ostrel::platform::service
