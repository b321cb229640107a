#include "tests/session/session_host.h"

#include <cstdlib>

namespace session_test {

StatServer::StatServer(std::vector<std::string> forms) : forms_(std::move(forms)) {}

void StatServer::OnSend(const Entry& entry) {
    if (entry.direction != KYPH_TO_SERVER || entry.bytes != kStat) return;
    std::lock_guard lock(mutex_);
    output_ += forms_[commands_ % forms_.size()];
    ++commands_;
}

std::string StatServer::Take() {
    std::lock_guard lock(mutex_);
    std::string taken;
    taken.swap(output_);
    return taken;
}

size_t StatServer::Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

HostedSession::HostedSession(const ConnectionInfo* info) : plugin_(kyph_test::Plugin::Get()) {
    handle_ = plugin_.CreateCtx(info, &Wire::Callback, wire.UserData());
    if (handle_ == nullptr) std::abort();
}

HostedSession::~HostedSession() { Free(); }

void HostedSession::Free() {
    if (handle_ != nullptr) plugin_.FreeContext(handle_);
    handle_ = nullptr;
}

int32_t HostedSession::Client(std::string_view bytes) { return Call(bytes, KYPH_KIND_CLIENT, KYPH_TO_SERVER); }

int32_t HostedSession::Server(std::string_view bytes) { return Call(bytes, KYPH_KIND_SERVER, KYPH_TO_CLIENT); }

int32_t HostedSession::Pending() { return Call({}, KYPH_KIND_PENDING, 0); }

int32_t HostedSession::Pump(int maxCalls) {
    int32_t result = KYPH_HANDLED;
    for (int i = 0; i < maxCalls && wantsCall_; ++i) result = Pending();
    return result;
}

int32_t HostedSession::Call(std::string_view bytes, int32_t kind, int32_t forwardTo) {
    const size_t before = wire.Size();
    const kyph_test::ExactBuffer buffer{std::string(bytes)};
    const int32_t result =
        plugin_.ScanData(handle_, bytes.empty() ? nullptr : buffer.data(), static_cast<uint32_t>(bytes.size()), kind);
    // Only this call's own sends say whether it wants another; keep-alive
    // threads send from elsewhere. Client data that the session only judges
    // leaves a pending delivery pending.
    const std::thread::id self = std::this_thread::get_id();
    if (kind != KYPH_KIND_CLIENT) wantsCall_ = false;
    for (const Entry& entry : wire.EntriesFrom(before))
        if (entry.thread == self && !entry.forwarded) wantsCall_ = entry.step == KYPH_STEP_PENDING;
    if ((result == KYPH_FORWARD || result == KYPH_INCOMPLETE) && forwardTo != 0 && !bytes.empty())
        wire.Forward(forwardTo, bytes);
    return result;
}

std::vector<std::string> RandomChunks(std::string_view bytes, std::mt19937& random, size_t largest) {
    std::vector<std::string> chunks;
    std::uniform_int_distribution<size_t> small(1, 8);
    std::uniform_int_distribution<size_t> any(1, largest);
    std::bernoulli_distribution pickSmall(0.6);
    while (!bytes.empty()) {
        size_t size = pickSmall(random) ? small(random) : any(random);
        if (size > bytes.size()) size = bytes.size();
        chunks.emplace_back(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    return chunks;
}

std::string Stuffed(std::string_view content) {
    std::string out;
    out.reserve(content.size() + content.size() / 8 + 3);
    bool lineStart = true;
    for (size_t i = 0; i < content.size(); ++i) {
        if (lineStart && content[i] == '.') out += '.';
        out += content[i];
        lineStart = content[i] == '\n' && i > 0 && content[i - 1] == '\r';
    }
    out += ".\r\n";
    return out;
}

std::string RandomContent(std::mt19937& random, size_t lines) {
    static constexpr std::string_view kStarts[] = {".", "..", "...", ".\r", "X", "", "\r", "\n"};
    std::uniform_int_distribution<size_t> pickStart(0, std::size(kStarts) - 1);
    std::uniform_int_distribution<size_t> length(0, 40);
    std::uniform_int_distribution<int> byte(0, 255);
    std::bernoulli_distribution plain(0.8);
    std::string content;
    for (size_t line = 0; line < lines; ++line) {
        content += kStarts[pickStart(random)];
        const size_t n = length(random);
        for (size_t i = 0; i < n; ++i) {
            if (plain(random)) {
                content += static_cast<char>('a' + byte(random) % 26);
            } else {
                content += static_cast<char>(byte(random));
            }
        }
        content += "\r\n";
    }
    return content;
}

std::string WithoutCommentLines(std::string bytes, size_t from, size_t& count) {
    count = 0;
    while (bytes.compare(from, kCommentsLine.size(), kCommentsLine) == 0) {
        bytes.erase(from, kCommentsLine.size());
        ++count;
    }
    return bytes;
}

}  // namespace session_test
