// Input: a header of 4 bytes (mode, memory limit, chunking seed), then the bytes.
// Mode bit 0 clear: the bytes are a server stream as received, any bytes at all;
// the file, the bytes held back and the read-back are checked against a plain
// reference of the framing. Mode bit 0 set: the bytes are a message body; it is
// stuffed as a server stuffs it and must come back unchanged from the file and
// stuffed again from the read-back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "spool/mail_message.h"
#include "tests/support/fake_host.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path path;
    Folder() {
        std::random_device random;
        path = fs::temp_directory_path() / ("kyph-spool-fuzz-" + std::to_string(random()));
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool LineStart(const std::string& s, size_t i) { return i == 0 || (i >= 2 && s[i - 2] == '\r' && s[i - 1] == '\n'); }

std::string Unstuff(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(LineStart(s, i) && s[i] == '.' && i + 1 < s.size() && s[i + 1] == '.')) out += s[i];
    return out;
}

std::string Stuff(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (LineStart(s, i) && s[i] == '.') out += '.';
        out += s[i];
    }
    return out;
}

// The body's end in a stream: the bytes before the line "." that ends it.
size_t BodyEnd(const std::string& s) {
    if (s.compare(0, 3, ".\r\n") == 0) return 0;
    const size_t at = s.find("\r\n.\r\n");
    return at == std::string::npos ? std::string::npos : at + 2;
}

[[noreturn]] void Fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folder folder;
    if (size < 4) return 0;
    const bool bodyMode = data[0] & 1;
    const uint32_t limitKB = data[1] % 8;
    std::minstd_rand chunking(data[2] | data[3] << 8);
    std::string input(reinterpret_cast<const char*>(data) + 4, size - 4);

    std::string wire = input;
    if (bodyMode) {
        // A body is lines: one that ends without CR LF gets it.
        if (!input.empty() && input.compare(input.size() - std::min<size_t>(2, input.size()), 2, "\r\n") != 0)
            input += "\r\n";
        wire = Stuff(input) + ".\r\n";
    }

    kyph_test::FakeHost host;  // records what the spool reports
    CMailMessage spool;
    if (spool.Create(folder.path.string().c_str(), limitKB, &host.table, 1) != 0) Fail();

    size_t received = 0;
    bool ended = false;
    while (!ended && received < wire.size()) {
        const size_t chunk =
            std::min<size_t>(wire.size() - received, 1 + chunking() % (chunking() % 4 == 0 ? 65536 : 64));
        std::vector<char> copy(wire.begin() + static_cast<std::ptrdiff_t>(received),
                               wire.begin() + static_cast<std::ptrdiff_t>(received + chunk));
        received += chunk;
        ended = spool.Append(copy.data(), static_cast<int32_t>(copy.size()));
    }
    if (!host.Recorded().reportedErrors.empty() || spool.WriteFailed()) Fail();

    const std::string file = ReadFile(spool.SpoolPath());
    const std::string seen = wire.substr(0, received);
    const size_t body = BodyEnd(seen);
    if (body != std::string::npos) {
        if (!ended || spool.Oversize() || file != Unstuff(seen.substr(0, body))) Fail();
        if (bodyMode && file != input) Fail();
    } else if (ended) {
        const size_t lines = seen.rfind("\r\n") == std::string::npos ? 0 : seen.rfind("\r\n") + 2;
        const std::string held(spool.HeldBack(), spool.HeldBackSize());
        if (!spool.Oversize() || received <= size_t{limitKB} * 1024) Fail();
        if (file != Unstuff(seen.substr(0, lines)) || held != seen.substr(lines)) Fail();
    } else if (!file.empty()) {
        Fail();  // nothing is written before spooling ends
    }

    if (ended) {
        std::string back;
        std::vector<char> out(CMailMessage::kReadBackMax);
        for (bool last = false; !last;) {
            const int32_t got = spool.ReadBack(out.data(), last);
            if (got < 0 || static_cast<size_t>(got) > out.size()) Fail();
            back.append(out.data(), static_cast<size_t>(got));
        }
        if (back != Stuff(file)) Fail();
        if (bodyMode && !spool.Oversize() && back != wire.substr(0, wire.size() - 3)) Fail();
    }
    spool.Discard();
    return 0;
}
