// The HTTP server side through real sockets: a test client talks to a manager that
// the test thread polls.
#include "net_kit/net_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core/core.h"
#include "mivo/core/port.h"
#include "net_kit/net_kit_test_util.h"
#include "test_support/test_support.h"

namespace {

// One record per request head; body and chunks come from later events of the same request, so they
// always go into the last record.
struct Seen {
    std::string method, uri, query, body;
    std::vector<std::string> chunks;
    bool keep_alive;
};

// What the server under test does with each request.
struct Behaviour {
    // Runs after the head is recorded; the tests use it to call net_http_stream_body or
    // net_http_takeover, or to reply before the body arrives.
    std::function<void(NetConn*, NetHttpMessage*)> on_head;
    // When unset, every complete request gets 200 with "got N", where N is the buffered body
    // length; a streamed body ends with an empty NetHttpMsg, so it answers "got 0".
    std::function<void(NetConn*, NetHttpMessage*)> on_message;
    std::vector<Seen> seen;
    std::string raw; // bytes after a takeover
};

// Dispatches one listener's events into the Behaviour passed as fn_data. ev_data is a
// NetHttpMessage for head and message events but a NetStr for chunk events, so `message` is only
// read in the head and message cases.
void handler(NetConn* conn, NetEvent event, void* ev_data, void* fn_data) {
    Behaviour* b = (Behaviour*)fn_data;
    NetHttpMessage* message = (NetHttpMessage*)ev_data;
    switch(event) {
    case NetEventHttpHead:
        b->seen.push_back(
            Seen{std::string(message->method.ptr, message->method.len), std::string(message->uri.ptr, message->uri.len),
                std::string(message->query.ptr, message->query.len), "", {}, message->keep_alive});
        if(b->on_head) b->on_head(conn, message);
        break;
    case NetEventHttpChunk: {
        NetStr* chunk = (NetStr*)ev_data;
        // A chunk event only follows a head of the same request, so seen.back() exists and is that
        // request.
        b->seen.back().chunks.emplace_back(chunk->ptr, chunk->len);
        break;
    }
    case NetEventHttpMsg:
        // The body view is copied because it is valid only during this event.
        b->seen.back().body.assign(message->body.ptr, message->body.len);
        if(b->on_message) {
            b->on_message(conn, message);
        } else {
            net_http_reply(conn, 200, nullptr, "got %zu", message->body.len);
        }
        break;
    case NetEventRead:
        // Raw reads only come through after a takeover; consuming the whole buffer stops the same
        // bytes from being appended again on the next read.
        if(conn->is_raw) {
            b->raw.append((const char*)conn->recv.buf, conn->recv.len);
            net_buf_consume(&conn->recv, conn->recv.len);
        }
        break;
    default:
        break;
    }
}

// In-memory files for the static-file cases.
std::map<std::string, std::string> files;

struct OpenFile {
    std::string* content;
    size_t offset;
};

// A NetFs over the `files` map with only stat, open, close and read set; list, write, seek,
// rename, remove and mkdir stay null.
const NetFs kMemFs = {
    [](const char* path, uint64_t* size, uint32_t* mtime) -> int {
        std::string p = path;
        // Every file reports mtime 1000, so two versions of a file differ in their stat only by
        // size: app.js goes from 6 to 10 bytes in the ETag test.
        if(files.count(p)) {
            *size = files[p].size();
            *mtime = 1000;
            return NetFsRead;
        }
        // A path counts as a directory when some stored name starts with it plus '/': "/www/sub"
        // matches "/www/sub/index.html".
        for(auto& [name, content] : files) {
            if(name.rfind(p + "/", 0) == 0) return NetFsRead | NetFsDir;
        }
        return 0;
    },
    nullptr,
    [](const char* path, int) -> void* {
        // The open flags are ignored; a name not in the map gives null.
        if(!files.count(path)) return nullptr;
        // The OpenFile points into the map entry, so that entry must stay in the map until close
        // deletes the OpenFile.
        return new OpenFile{&files[path], 0};
    },
    [](void* fd) { delete(OpenFile*)fd; },
    [](void* fd, void* buf, size_t len) -> size_t {
        OpenFile* f = (OpenFile*)fd;
        // Returns a short count at the end and 0 after it: for a 10-byte file and len 8, the calls
        // return 8, then 2, then 0.
        size_t n = std::min(len, f->content->size() - f->offset);
        memcpy(buf, f->content->data() + f->offset, n);
        f->offset += n;
        return n;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

class NetHttpTest : public test::NetServerFixture {
protected:
    void SetUp() override {
        listen(handler, &behaviour);
    }
    void TearDown() override {
        NetServerFixture::TearDown();
        // `files` is global, so it is cleared here to keep one test's files out of the next.
        files.clear();
    }
    Behaviour behaviour;
};

// The four replies should read got 0, got 5, got 5, got 0, because the chunked body decodes to the
// 5 bytes "abcde".
TEST_F(NetHttpTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    int fd = connect_client();
    send_all(fd, "GET /a?x=1 HTTP/1.1\r\nHost: d\r\n\r\n"
                 "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                 "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                 "GET /d HTTP/1.1\r\n\r\n");
    std::string got = exchange(fd, count_of("HTTP/1.1 200", 4));
    ASSERT_EQ(behaviour.seen.size(), 4u);
    EXPECT_EQ(behaviour.seen[0].uri, "/a");
    EXPECT_EQ(behaviour.seen[0].query, "x=1");
    EXPECT_EQ(behaviour.seen[1].body, "hello");
    EXPECT_EQ(behaviour.seen[2].body, "abcde"); // chunked, decoded
    EXPECT_EQ(behaviour.seen[3].uri, "/d");
    // The first "got 0" belongs to GET /a, so first < second shows that /a was answered before /b.
    // The third search, started past the second, finds the chunked POST's reply.
    size_t first = got.find("got 0"), second = got.find("got 5"), third = got.find("got 5", second + 1);
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(third, std::string::npos) << got;
}

TEST_F(NetHttpTest, KeepAliveFollowsTheProtocolVersionAndConnectionHeader) {
    struct Case {
        const char* request;
        bool stays_open;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for(const Case& c : cases) {
        int fd = connect_client();
        send_all(fd, c.request);
        bool closed = false;
        // A connection expected to close is read until it closes; one kept open is read only until
        // its reply, since the server will not close it.
        std::string got = exchange(fd, c.stays_open ? count_of("got 0", 1) : never(), &closed);
        EXPECT_NE(got.find("got 0"), std::string::npos) << c.request;
        EXPECT_EQ(closed, !c.stays_open) << c.request;
    }
}

TEST_F(NetHttpTest, OversizedHeadsAndBodiesAreRefusedAndTheConnectionEnds) {
    // The header value alone is NET_HTTP_HEAD_LIMIT bytes, so the head ends properly but is still
    // too long.
    std::string long_header = "GET / HTTP/1.1\r\nX-Pad: " + std::string(NET_HTTP_HEAD_LIMIT, 'a') + "\r\n\r\n";
    // Has no blank line, so the 431 must come from the size limit while the head is still
    // incomplete.
    std::string endless_head = "GET / HTTP/1.1\r\nX-Pad: " + std::string(NET_HTTP_HEAD_LIMIT + 10, 'a');
    std::string many_headers = "GET / HTTP/1.1\r\n";
    // i runs from 0 to NET_HTTP_MAX_HEADERS inclusive: 41 headers, one more than a message holds.
    for(size_t i = 0; i <= NET_HTTP_MAX_HEADERS; i++) many_headers += "X-" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";
    std::string big_chunk = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 20 chunks of 0x1000 = 4096 bytes make 81920 bytes, above the 65536-byte cap, with no
    // Content-Length to announce the size.
    for(int i = 0; i < 20; i++) big_chunk += "1000\r\n" + std::string(0x1000, 'z') + "\r\n";
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {long_header, "HTTP/1.1 431"},
        {endless_head, "HTTP/1.1 431"},
        {many_headers, "HTTP/1.1 431"},
        {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(NET_HTTP_BODY_CAP + 1) + "\r\n\r\n", "HTTP/1.1 413"},
        {big_chunk, "HTTP/1.1 413"},
        {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
    };
    for(const Case& c : cases) {
        behaviour.seen.clear();
        int fd = connect_client();
        send_all(fd, c.request);
        bool closed = false;
        std::string got = exchange(fd, never(), &closed);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.request.substr(0, 40) << " -> " << got.substr(0, 40);
        EXPECT_TRUE(closed);
        // A refused request may still have raised a head event, but none of its body may reach the
        // handler.
        for(const Seen& seen : behaviour.seen) EXPECT_TRUE(seen.body.empty()) << "a refused body reached the handler";
    }
}

TEST_F(NetHttpTest, ExpectContinueIsAnsweredUnlessTheHeadWasRefused) {
    behaviour.on_head = [](NetConn* conn, NetHttpMessage* message) {
        if(net_str_equal(message->uri, "/deny")) {
            net_http_reply(conn, 403, nullptr, "no");
            net_close_after_send(conn);
        }
    };
    int fd = connect_client();
    send_all(fd, "POST /up HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    std::string got = exchange(fd, count_of("100 Continue", 1));
    // The interim reply must arrive alone before the body is sent, as exactly a status line and a
    // blank line.
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    send_all(fd, "abc");
    got = exchange(fd, count_of("got 3", 1));
    EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);

    int denied = connect_client();
    send_all(denied, "POST /deny HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    bool closed = false;
    got = exchange(denied, never(), &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    // The 403 queued from on_head takes the place of the 100 Continue, so the client never gets
    // told to send the body.
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(closed);
}

TEST_F(NetHttpTest, StreamedBodiesArriveDecodedInPiecesAndBeyondTheCap) {
    behaviour.on_head = [](NetConn* conn, NetHttpMessage*) { net_http_stream_body(conn); };
    // 131072 bytes, twice NET_HTTP_BODY_CAP; streamed, it must pass without a 413.
    std::string big(NET_HTTP_BODY_CAP * 2, 'q');
    int fd = connect_client();
    send_all(fd, "PUT /a HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    // Waiting for the first reply keeps the second request's chunks from mixing with the first in
    // time.
    exchange(fd, count_of("got 0", 1));
    send_all(fd, "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n1\r\n!\r\n0\r\n\r\n");
    exchange(fd, count_of("got 0", 1));
    ASSERT_EQ(behaviour.seen.size(), 2u);
    std::string joined;
    for(const std::string& chunk : behaviour.seen[0].chunks) joined += chunk;
    EXPECT_EQ(joined, big);
    joined.clear();
    for(const std::string& chunk : behaviour.seen[1].chunks) joined += chunk;
    EXPECT_EQ(joined, "wxyz!");
}

TEST_F(NetHttpTest, TakeoverLeavesEverythingAfterTheHeadToTheOwner) {
    behaviour.on_head = [](NetConn* conn, NetHttpMessage*) { net_http_takeover(conn); };
    int fd = connect_client();
    send_all(fd, "GET /raw HTTP/1.1\r\n\r\nGET /not-parsed HTTP/1.1\r\n\r\n");
    // 28 is the length of "GET /not-parsed HTTP/1.1\r\n\r\n": 24 bytes of request line plus 4.
    exchange(fd, [&](const std::string&) { return behaviour.raw.size() >= 28; });
    EXPECT_EQ(behaviour.raw, "GET /not-parsed HTTP/1.1\r\n\r\n");
    // The second request never got a head event, because the HTTP parser stopped at the takeover.
    EXPECT_EQ(behaviour.seen.size(), 1u);
}

TEST_F(NetHttpTest, SlowAndIdleClientsAreDroppedAtTheHeadDeadline) {
    // Fault: a client trickling a head, or idling between requests, held its
    // connection for ever, and enough of them filled the pool.
    test::ManualClock manual_clock;
    int slow = connect_client();
    int idle = connect_client();
    int served = connect_client();
    // slow sends a head with no end, idle sends nothing, and served finishes one request before
    // the clock moves.
    send_all(slow, "GET / HTTP/1.1\r\nX-Slow: a");
    send_all(served, "GET / HTTP/1.1\r\n\r\n");
    exchange(served, count_of("got 0", 1));
    // One millisecond before the deadline; a few polls give the manager a chance to act, and slow
    // must still be open with nothing to read.
    port_clock_advance(NET_HTTP_HEAD_TIMEOUT_MS - 1);
    for(int pass = 0; pass < 3; pass++) net_mgr_poll(mgr, 0);
    char byte;
    // A non-blocking recv gives -1 only while no data is queued and the peer has not closed; a 408
    // would bring data, and a close would give 0.
    EXPECT_EQ(recv(slow, &byte, 1, MSG_DONTWAIT), -1) << "cut before its time";
    // The clock now stands exactly NET_HTTP_HEAD_TIMEOUT_MS after the connections opened.
    port_clock_advance(1);
    bool closed = false;
    std::string got = exchange(slow, never(), &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 408 ", 0), 0u) << got;
    EXPECT_TRUE(closed);
    // An idle connection never started a head, so it is closed without a 408.
    EXPECT_EQ(exchange(idle, never(), &closed), "");
    EXPECT_TRUE(closed);
    // The deadline counts from the end of the last request.
    EXPECT_EQ(exchange(served, never(), &closed), "");
    EXPECT_TRUE(closed);
}

// Every complete request is served from root "/www/"; /secret.txt lies outside it, so "outside" in
// any reply means the root was left.
class NetStaticTest : public NetHttpTest {
protected:
    void SetUp() override {
        NetHttpTest::SetUp();
        files["/www/index.html"] = "<h1>home</h1>";
        files["/www/app.js"] = "let x;";
        files["/www/sub/index.html"] = "sub";
        files["/www/big.bin"] = std::string(200 * 1024, 'b');
        files["/secret.txt"] = "outside";
        behaviour.on_message = [](NetConn* conn, NetHttpMessage* message) {
            static const NetHttpServeOpts opts = {&kMemFs, "/www/", nullptr, "X-Extra: 1\r\n"};
            net_http_serve_dir(conn, message, &opts);
        };
    }
    std::string get(const std::string& request) {
        int fd = connect_client();
        send_all(fd, request);
        // Reads until the server closes, so callers send "Connection: close".
        return exchange(fd, never());
    }
};

TEST_F(NetStaticTest, ServesFilesWithTypesIndexesAndExtraHeaders) {
    struct Case {
        const char* path;
        const char* status;
        const char* body;
        const char* type;
    } cases[] = {
        {"/", "200", "<h1>home</h1>", "text/html"},
        {"/index.html", "200", "<h1>home</h1>", "text/html"},
        {"/app.js", "200", "let x;", "text/javascript"},
        {"/sub", "200", "sub", "text/html"},
        {"/sub/", "200", "sub", "text/html"},
        {"//sub/./index.html", "200", "sub", "text/html"},
        {"/%61pp.js", "200", "let x;", "text/javascript"},
        {"/missing", "404", nullptr, nullptr},
        {"/../secret.txt", "400", nullptr, nullptr},
        {"/sub/../../secret.txt", "400", nullptr, nullptr},
        {"/%2e%2e/secret.txt", "400", nullptr, nullptr},
        {"/index.html%00.js", "400", nullptr, nullptr},
    };
    // "%61" decodes to 'a', giving /app.js. "%2e%2e" decodes to ".." and is refused after
    // decoding. "%00" decodes to a NUL, which net_path_normalize refuses. "/sub" and "/sub/" get
    // the directory's index.html.
    for(const Case& c : cases) {
        std::string got = get(std::string("GET ") + c.path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.path;
        if(c.body) {
            // The text after the first blank line must be exactly the file, so nothing may follow
            // the body.
            EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body) << c.path;
            EXPECT_NE(got.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.path;
            EXPECT_NE(got.find("X-Extra: 1\r\n"), std::string::npos) << c.path;
        }
        EXPECT_EQ(got.find("outside"), std::string::npos) << c.path;
    }
}

TEST_F(NetStaticTest, EtagRevalidationAnswers304AndHeadSendsNoBody) {
    std::string got = get("GET /app.js HTTP/1.1\r\nConnection: close\r\n\r\n");
    size_t at = got.find("ETag: ");
    ASSERT_NE(at, std::string::npos);
    // The tag runs from after "ETag: " up to the end of its line.
    std::string etag = got.substr(at + 6, got.find("\r\n", at) - at - 6);

    got = get("GET /app.js HTTP/1.1\r\nIf-None-Match: " + etag + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 304", 0), 0u);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");

    // The size goes from 6 to 10 bytes while mtime stays 1000, so a tag that matched only the time
    // would still wrongly match here.
    files["/www/app.js"] = "let x = 2;"; // changed: the old tag no longer matches
    got = get("GET /app.js HTTP/1.1\r\nIf-None-Match: " + etag + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);

    got = get("HEAD /app.js HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
    // HEAD still reports the 10-byte length of the changed file.
    EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
}

TEST_F(NetStaticTest, ALargeFileIsStreamedWholeBeforeThePipelinedNextReply) {
    int fd = connect_client();
    send_all(fd, "GET /big.bin HTTP/1.1\r\n\r\nGET /app.js HTTP/1.1\r\n\r\n");
    std::string got = exchange(fd, [](const std::string& g) { return g.find("let x;") != std::string::npos; });
    size_t body = got.find("\r\n\r\n") + 4;
    // The reply must hold more than the file, so the second reply must have come after it.
    ASSERT_GT(got.size(), body + files["/www/big.bin"].size());
    EXPECT_EQ(got.substr(body, files["/www/big.bin"].size()), files["/www/big.bin"]);
    // big.bin is all 'b', so the search cannot match inside it; the second status line must begin
    // exactly where the file's 204800 bytes end.
    EXPECT_EQ(got.find("HTTP/1.1 200", body), body + files["/www/big.bin"].size());
}

} // namespace

namespace {

// The manager polls with a 60 s timeout while the reader treats 5 s without data as a stall, so a
// manager that waits out its timeout between pieces fails the test.
TEST_F(NetStaticTest, AFileKeepsFlowingWhileTheManagerWaitsLong) {
    // Faults: once the send buffer ran empty the manager waited out its whole time-out
    // before reading more of the file, so a download crawled at one piece a period;
    // and "Connection: close" cut the file off whenever the buffer ran empty.
    int fd = connect_client();
    send_all(fd, "GET /big.bin HTTP/1.1\r\nConnection: close\r\n\r\n");
    NetConn* waker = net_pseudo_conn(mgr, nullptr, nullptr);
    // Only the id crosses to the reader thread; net_wakeup takes the manager and the id, not the
    // connection.
    uint32_t waker_id = waker->id;
    std::atomic<bool> done = false, finished = false, stalled = false;
    size_t expected = files["/www/big.bin"].size();
    std::thread reader([&] {
        size_t body = 0;
        std::string head;
        auto last_data = std::chrono::steady_clock::now();
        char buf[65536];
        while(true) {
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if(n > 0) {
                body += (size_t)n;
                last_data = std::chrono::steady_clock::now();
            } else if(n == 0) {
                break;
            } else if(std::chrono::steady_clock::now() - last_data > std::chrono::seconds(5)) {
                stalled = true;
                break;
            } else {
                std::this_thread::yield();
            }
        }
        // The count includes the head, so more bytes than the file's size means the whole body
        // arrived before the close.
        finished = body > expected;
        done = true;
        // Ends the poll that is waiting at that moment, so the loop sees `done` without waiting
        // out its 60 s.
        net_wakeup(mgr, waker_id, "", 0);
    });
    while(!done) net_mgr_poll(mgr, 60000);
    reader.join();
    EXPECT_FALSE(stalled);
    EXPECT_TRUE(finished) << "the download was cut short";
}

} // namespace
