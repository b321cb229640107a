#include "host/retrieval.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "host/log.h"
#include "host/metrics.h"
#include "host/pop3_conversation.h"
#include "pop3handler.h"

namespace host {
namespace {

// The first number of a status line such as "+OK 1234 octets", or 0.
uint64_t DeclaredSize(std::string_view status) {
    if (!status.starts_with("+OK ")) return 0;
    uint64_t size = 0;
    std::from_chars(status.data() + 4, status.data() + status.size(), size);
    return size;
}

// A count as the client gave it, for the log: leading zeros dropped, and no longer
// than a log line should carry.
std::string CountText(std::string_view text) {
    constexpr size_t kMaxDigits = 32;
    const size_t first = std::min(text.find_first_not_of('0'), text.empty() ? 0 : text.size() - 1);
    text.remove_prefix(first);
    if (text.size() <= kMaxDigits) return std::string(text);
    return std::string(text.substr(0, kMaxDigits)) + "...";
}

}  // namespace

void RetrievalTracker::Retrieving(uint64_t message, std::optional<uint64_t> topLines, std::string_view topText) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kQueueLimit) queue_.pop_front();
    Retrieval r;
    r.message = message;
    r.topLines = topLines;
    if (topLines) r.topText = topText.empty() ? std::to_string(*topLines) : CountText(topText);
    if (wire_ != nullptr) {
        // What was queued before belongs to earlier replies, written or not.
        r.toServerFrom = wire_->toServer.queued.load();
        r.toClientFrom = wire_->toClient.queued.load();
    }
    queue_.push_back(std::move(r));
}

size_t RetrievalTracker::ServerBytes(const char* data, size_t size) {
    std::lock_guard lock(mutex_);
    // The retrievals in order: what follows one's end is the start of the next one's
    // reply, pipelined behind it.
    auto r = std::find_if(queue_.begin(), queue_.end(), [](const Retrieval& q) { return !q.serverEnded; });
    size_t at = 0;
    bool message = false;  // the last reply that ended here was a message
    while (r != queue_.end() && at < size) {
        at += ServerPart(*r, data + at, size - at);
        if (!r->serverEnded) return 0;
        message = pop3::StatusOf(r->Status()) == pop3::Status::kPositive;
        ++r;
    }
    // Behind the last message awaited: no reply awaits those bytes.
    return r == queue_.end() && message ? size - at : 0;
}

size_t RetrievalTracker::ServerPart(Retrieval& r, const char* data, size_t size) {
    r.started = true;
    size_t i = 0;
    for (; i < size && !r.statusDone; ++i) {
        if (data[i] == '\n') r.statusDone = true;
        else if (r.statusSize < sizeof r.statusBytes) r.statusBytes[r.statusSize++] = data[i];
    }
    if (!r.statusDone) return size;
    if (pop3::StatusOf(r.Status()) != pop3::Status::kPositive) {
        r.serverEnded = true;  // a refusal is its status line
        return i;
    }
    // The end as the plug-in finds it: CR LF "." CR LF, a lone LF starting no line.
    static constexpr std::string_view kEnd = "\r\n.\r\n";
    // An end begun in the chunks before is followed byte by byte until it ends or fails.
    for (; i < size && r.endMatched != 0; ++i) {
        const char c = data[i];
        if (c == kEnd[r.endMatched]) {
            if (++r.endMatched == kEnd.size()) {
                r.serverEnded = true;
                return i + 1;
            }
        } else {
            r.endMatched = c == '\r' ? 1 : 0;
        }
    }
    // The rest is searched for the end's dot, far rarer in mail than line ends (an
    // attachment has none), with the line ends on both sides of it checked; failing
    // that, the most of the end's beginning that the chunk ends with is carried to the
    // next one. Nothing of an end is pending here, so a dot in the first two bytes
    // follows no CR LF.
    const std::string_view rest(data + i, size - i);
    for (size_t at = 2; at < rest.size(); ++at) {
        const void* dot = std::memchr(rest.data() + at, '.', rest.size() - at);
        if (dot == nullptr) break;
        at = static_cast<size_t>(static_cast<const char*>(dot) - rest.data());
        if (rest.substr(at - 2, kEnd.size()) == kEnd) {
            r.serverEnded = true;
            return i + at - 2 + kEnd.size();
        }
    }
    for (size_t k = std::min(rest.size(), kEnd.size() - 1); k > 0; --k) {
        if (rest.ends_with(kEnd.substr(0, k))) {
            r.endMatched = static_cast<uint8_t>(k);
            break;
        }
    }
    return size;
}

void RetrievalTracker::SentToServer(size_t size, bool keepAlive) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return;
    queue_.front().c2s += size;
    if (keepAlive) ++queue_.front().keepAlive;
}

bool RetrievalTracker::SentToClient(const char* data, size_t size, bool keepAlive, int32_t step, bool byPlugin,
                                    bool withholdUnscanned) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return true;
    Retrieval& r = queue_.front();
    const std::string_view bytes(data != nullptr ? data : "", data != nullptr ? size : 0);
    // The plug-in's own texts: keep-alive lines, and the notice that ends a session.
    const bool own = keepAlive || step == KYPH_STEP_LAST;
    // The status line comes first, forwarded or sent by the plug-in (then marked like a
    // keep-alive text); what follows it, but keep-alive texts, is the message.
    bool content = false;
    if (!r.clientStatusDone) {
        const size_t lf = bytes.find('\n');
        r.clientStatusDone = lf != std::string_view::npos;
        content = !own && r.clientStatusDone && lf + 1 < bytes.size();
        if (!own && r.clientStatus.size() < 4)
            r.clientStatus += bytes.substr(0, std::min(lf, 4 - r.clientStatus.size()));
        if (r.clientStatusDone && !own && pop3::StatusOf(r.clientStatus) == pop3::Status::kNegative) {
            // The server refused it: the client has its reply, and nothing was retrieved.
            RefuseFront();
            return true;
        }
    } else {
        content = !own && !bytes.empty();
    }
    if (content && !r.scanned && r.unscanned == nullptr) {
        r.unscanned = byPlugin && step == KYPH_STEP_PENDING ? "unscanned:over-limit" : "unscanned:not-held";
    }
    if (withholdUnscanned && r.unscanned != nullptr && !own) {
        r.withheld = r.unscanned;
        return false;
    }
    r.s2c += size;
    if (!byPlugin) return true;
    if (keepAlive) {
        if (!bytes.starts_with("+OK")) ++r.keepAlive;  // the status line travels with the same mark
        return true;
    }
    r.content += size;
    return true;
}

void RetrievalTracker::Scanned(const ScanReport& report) {
    std::lock_guard lock(mutex_);
    // The first message neither scanned nor delivered unscanned: pipelined retrievals
    // are scanned in their order.
    auto r = std::find_if(queue_.begin(), queue_.end(),
                          [](const Retrieval& q) { return !q.scanned && q.unscanned == nullptr; });
    if (r == queue_.end()) r = queue_.insert(queue_.end(), Retrieval{});  // a RETR the proxy did not recognise
    r->scanned = true;
    r->scan = report;
}

void RetrievalTracker::Refused() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) RefuseFront();
}

void RetrievalTracker::RefuseFront() {
    Log(LogLevel::Info, LogLine("retr-refused").Add("conn", connection_).Add("msg", queue_.front().message));
    queue_.pop_front();
}

void RetrievalTracker::ReplyEnded() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return;
    const Retrieval& r = queue_.front();
    // Held and scanned; held over the limit and delivered unscanned; or never held
    // at all, which must not pass without a line saying so.
    Finish(r.unscanned != nullptr ? r.unscanned : r.scanned ? nullptr : "unscanned:not-held", "whole");
}

bool RetrievalTracker::DeliveringUnscanned() const {
    std::lock_guard lock(mutex_);
    return !queue_.empty() && !queue_.front().scanned && queue_.front().started;
}

void RetrievalTracker::Withhold(const char* reason) {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) queue_.front().withheld = reason;
}

void RetrievalTracker::Written() {
    std::lock_guard lock(mutex_);
    EmitWritten();
}

void RetrievalTracker::EmitWritten() {
    while (!unwritten_.empty() && wire_->toClient.written.load() >= unwritten_.front().toClientEnd) {
        const Unwritten u = std::move(unwritten_.front());
        unwritten_.pop_front();
        Emit(u.r, u.verdict, "whole", u.toServerEnd, u.toClientEnd);
    }
}

void RetrievalTracker::Closed() {
    std::lock_guard lock(mutex_);
    if (wire_ != nullptr) EmitWritten();
    while (!unwritten_.empty()) {
        // The gate saw the reply end, but its last bytes never went out.
        const Unwritten u = std::move(unwritten_.front());
        unwritten_.pop_front();
        const bool none = wire_->toClient.written.load() <= u.r.toClientFrom;
        Emit(u.r, u.verdict, none ? "none" : "partial", u.toServerEnd, u.toClientEnd);
    }
    while (!queue_.empty()) {
        const Retrieval& r = queue_.front();
        if (!r.started && !r.scanned && r.s2c == 0) {
            queue_.pop_front();  // the server never answered: nothing was retrieved
            continue;
        }
        const char* verdict = r.withheld != nullptr    ? r.withheld
                              : r.unscanned != nullptr ? r.unscanned
                              : r.scanned              ? nullptr
                                                       : "unscanned:not-held";
        const bool none = r.withheld != nullptr || (r.scanned && r.scan.failClosed) || r.content == 0;
        Finish(verdict, none ? "none" : "partial");
    }
}

size_t RetrievalTracker::Pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void RetrievalTracker::Finish(const char* verdictOverride, const char* delivered) {
    Retrieval r = std::move(queue_.front());
    queue_.pop_front();
    std::string verdict = verdictOverride != nullptr ? verdictOverride : r.scan.outcome.Verdict();
    if (wire_ == nullptr) {
        Emit(r, verdict, delivered, 0, 0);
        return;
    }
    EmitWritten();  // earlier lines first
    const uint64_t toServerEnd = wire_->toServer.queued.load(), toClientEnd = wire_->toClient.queued.load();
    if (!queue_.empty()) {
        // A retrieval pipelined behind this one begins where this one ends: the ranges never overlap.
        Retrieval& next = queue_.front();
        next.toServerFrom = std::max(next.toServerFrom, toServerEnd);
        next.toClientFrom = std::max(next.toClientFrom, toClientEnd);
    }
    if (std::string_view(delivered) == "whole" && wire_->toClient.written.load() < toClientEnd) {
        // The line says the client has the reply: it waits until the reply's last byte is out.
        if (unwritten_.size() >= kQueueLimit) {
            const Unwritten oldest = std::move(unwritten_.front());
            unwritten_.pop_front();
            Emit(oldest.r, oldest.verdict, "whole", oldest.toServerEnd, oldest.toClientEnd);
        }
        unwritten_.push_back(Unwritten{std::move(r), std::move(verdict), toServerEnd, toClientEnd});
        return;
    }
    Emit(r, verdict, delivered, toServerEnd, toClientEnd);
}

void RetrievalTracker::Emit(const Retrieval& r, const std::string& verdict, const char* delivered, uint64_t toServerEnd,
                            uint64_t toClientEnd) {
    uint64_t c2s = r.c2s, s2c = r.s2c;
    if (wire_ != nullptr) {
        // What reached the peers between the retrieval's start and its end: the ranges of
        // two retrievals never overlap, so the close line's totals are at least their sum.
        const auto between = [](uint64_t from, uint64_t end, uint64_t written) {
            const uint64_t upTo = std::min(end, written);
            return upTo > from ? upTo - from : 0;
        };
        c2s = between(r.toServerFrom, toServerEnd, wire_->toServer.written.load());
        s2c = between(r.toClientFrom, toClientEnd, wire_->toClient.written.load());
    }
    uint64_t size = r.scanned ? r.scan.size : DeclaredSize(r.Status());
    if (size == 0 && !r.scanned) size = r.s2c;
    const bool clean = r.scanned && r.scan.outcome.kind == ScanOutcome::Kind::Clean;
    const bool whole = std::string_view(delivered) == "whole";
    LogLine line("retr");
    line.Add("conn", connection_)
        .Add("msg", r.message)
        .Add("size", size)
        .Add("scan_ms", r.scanned ? r.scan.millis : 0u)
        .Add("verdict", verdict)
        .Add("c2s", c2s)
        .Add("s2c", s2c)
        .Add("keepalive", r.keepAlive);
    // Only what differs from a whole delivery is spelt out.
    if (!whole) line.Add("delivered", delivered);
    if (r.withheld != nullptr || (r.scanned && r.scan.failClosed)) line.Add("action", "retry-later");
    if (r.scanned && !r.scan.quarantined.empty()) line.Add("quarantine", r.scan.quarantined);
    if (r.topLines) line.Add("top", r.topText);
    Log(clean && whole ? LogLevel::Info : LogLevel::Warn, std::move(line));
    const auto took = std::chrono::steady_clock::now() - r.begun;
    Metrics& metrics = Metrics::Get();
    metrics.Retrieved(verdict, r.scanned ? std::optional<uint64_t>(r.scan.millis) : std::nullopt,
                      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    metrics.Bytes(c2s, s2c);
    metrics.KeepAlive(r.keepAlive);
    if (r.scanned && r.scan.outcome.kind == ScanOutcome::Kind::Error && !r.scan.replaced && !r.scan.failClosed) {
        Log(LogLevel::Warn, LogLine("unscanned")
                                .Add("conn", connection_)
                                .Add("msg", r.message)
                                .Add("reason", r.scan.outcome.detail)
                                .Add("policy", "pass"));
    }
}

}  // namespace host
