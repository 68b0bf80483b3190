/*
 * Tests the key store service against a fake link that plays the co-processor. A service thread
 * runs tls_crypto_run over the fake. Each call runs on a Caller thread, so the test thread stays
 * free to move a manual clock while the call blocks. The tests cover the wire layout and request
 * ids, the checks on answers before they are copied, deadlines with a silent or chattering peer,
 * late answers, a stuck send, refused sizes and the TLS signer's error mapping. Out-of-range
 * arguments end the process with exit code 4.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <vector>

#include "intercom/intercom_link_test_fake.h"
#include "test_support/test_support.h"
#include "tls_crypto/tls_crypto_hw_sign.h"
#include "tls_crypto/tls_crypto_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian: offset+3 is the most significant byte, so the bytes 20 03 00 00 read as 0x320 =
// 800.
uint32_t u32_at(const Bytes& bytes, size_t offset) {
    uint32_t value = 0;
    for(int i = 3; i >= 0; i--) value = (value << 8) | bytes[offset + i];
    return value;
}

// Little-endian, as the request id at offset 2 is laid out.
uint16_t u16_at(const Bytes& bytes, size_t offset) {
    return (uint16_t)(bytes[offset] | (bytes[offset + 1] << 8));
}

// A response as the co-processor lays it out.
Bytes response(uint8_t type, uint8_t status, uint16_t id, const Bytes& payload, uint32_t length) {
    Bytes out(TLS_CRYPTO_RESPONSE_SIZE, 0xEE); // stale padding, as a real sender leaves it
    out[0] = type;
    out[1] = status;
    out[2] = (uint8_t)id;
    out[3] = (uint8_t)(id >> 8);
    if(!payload.empty()) memcpy(out.data() + 4, payload.data(), payload.size());
    // The length goes into the type's own field: 804 for a certificate answer, 84 for a signature.
    // The other field keeps its 0xEE padding.
    size_t at = type == TlsCryptoRequestTypeGetCertificate ? TLS_CRYPTO_CERTIFICATE_LENGTH_OFFSET
                                                           : TLS_CRYPTO_SIGNATURE_LENGTH_OFFSET;
    for(int i = 0; i < 4; i++) out[at + i] = (uint8_t)(length >> (8 * i));
    return out;
}

// Answers every request correctly, echoing the id.
std::vector<Bytes> good_answer(const Bytes& request) {
    // Echoing the request's id is what makes the service match this answer to its request.
    uint16_t id = u16_at(request, 2);
    if(request[0] == TlsCryptoRequestTypeGetCertificate) {
        // The payload's third byte is the requested key id, so a test can tell which certificate
        // came back; the length is 3.
        return {response(0, TlsCryptoStatusOk, id, {0x30, 0x82, request[4]}, 3)};
    }
    // The third byte is the low byte of the request's message length: 800 truncates to 0x20.
    return {response(1, TlsCryptoStatusOk, id, {0x30, 0x44, (uint8_t)u32_at(request, 808)}, 70)};
}

// Runs one call on its own thread, so the test thread can advance the clock while the call blocks;
// the result is read after the join.
template <typename Result> class Caller {
public:
    explicit Caller(std::function<Result()> call) : call_(std::move(call)) {
        thread_ = mivo_thread_alloc_ex("Caller", 4096, entry, this);
        mivo_thread_start(thread_);
    }
    ~Caller() {
        join();
    }
    // Joins at most once; later calls, and the destructor, return the stored result.
    Result join() {
        if(thread_) {
            mivo_thread_join(thread_);
            mivo_thread_free(thread_);
            thread_ = nullptr;
        }
        return result_;
    }
    // The tests use this to show that a blocked call has not returned yet.
    bool running() {
        return thread_ && mivo_thread_get_state(thread_) == MivoThreadStateRunning;
    }
    // The thread handle that advance_when_blocked waits on before it moves the clock.
    PortTask* task() {
        return (PortTask*)mivo_thread_get_id(thread_);
    }

private:
    static int32_t entry(void* context) {
        auto* self = (Caller*)context;
        // Written on the caller thread; the thread join in join() orders this write before the
        // result is read.
        self->result_ = self->call_();
        return 0;
    }
    std::function<Result()> call_;
    MivoThread* thread_ = nullptr;
    Result result_{};
};

class TlsCryptoTest : public testing::Test {
protected:
    void SetUp() override {
        // The service runs on its own thread, as on the device, so tls_crypto_run can block there.
        thread = mivo_thread_alloc_ex("TlsCryptoSrv", 8192, service_entry, this);
        mivo_thread_start(thread);
        while(!ready.load()) usleep(100);
        // The service's task: most tests wait for it to block before they advance the clock.
        task = (PortTask*)mivo_thread_get_id(thread);
    }

    void TearDown() override {
        // Stop makes tls_crypto_run return; the service thread then frees tc itself, after run has
        // left it.
        tls_crypto_stop(tc);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
    }

    static int32_t service_entry(void* context) {
        auto* self = (TlsCryptoTest*)context;
        self->tc = tls_crypto_alloc(&self->link);
        self->ready.store(true);
        tls_crypto_run(self->tc);
        tls_crypto_free(self->tc);
        return 0;
    }

    // Blocks until the call on a fresh Caller has returned.
    TlsCryptoStatus certificate(TlsCryptoKeyId key, TlsCryptoCertificate* out) {
        Caller<TlsCryptoStatus> caller([&] { return tls_crypto_get_certificate(tc, key, out); });
        return caller.join();
    }

    TlsCryptoStatus sign(const Bytes& message, TlsCryptoSignature* out) {
        Caller<TlsCryptoStatus> caller(
            [&] { return tls_crypto_sign(tc, TlsCryptoKeyIdDevice, message.data(), message.size(), out); });
        return caller.join();
    }

    // Plays the co-processor: answers each request at once with what `responder`
    // returns (nothing: silence).
    void respond_with(std::function<std::vector<Bytes>(const Bytes&)> responder) {
        // For every request the fake sees sent, the responder's answers are fed into the link's
        // receive side.
        link.set_peer([this, responder](const Bytes& request) {
            for(const Bytes& answer : responder(request)) link.receive(answer);
        });
    }

    // Real time: the request reaches the peer without the test clock moving.
    void wait_requests(size_t count) {
        // Polls at most 50000 times at 100 µs, about 5 s of real time, before the count is
        // asserted.
        for(int i = 0; i < 50000 && requests().size() < count; i++) usleep(100);
        ASSERT_EQ(requests().size(), count);
    }

    std::vector<Bytes> requests() {
        return link.sent();
    }

    IntercomLinkFake link;
    MivoThread* thread = nullptr;
    PortTask* task = nullptr;
    TlsCrypto* tc = nullptr;
    std::atomic<bool> ready{false};
};

TEST_F(TlsCryptoTest, CertificateAndSignatureRoundTrip) {
    respond_with(good_answer);
    TlsCryptoCertificate cert = {};
    EXPECT_EQ(certificate(TlsCryptoKeyIdIntermediate, &cert), TlsCryptoStatusOk);
    EXPECT_EQ(cert.length, 3U);
    // The third byte, 0, is the intermediate key id echoed back.
    EXPECT_EQ(Bytes(cert.bytes, cert.bytes + 3), (Bytes{0x30, 0x82, 0}));
    EXPECT_EQ(certificate(TlsCryptoKeyIdDevice, &cert), TlsCryptoStatusOk);
    EXPECT_EQ(cert.bytes[2], 1);

    Bytes message(800);
    for(size_t i = 0; i < message.size(); i++) message[i] = (uint8_t)(i * 7);
    TlsCryptoSignature signature = {};
    EXPECT_EQ(sign(message, &signature), TlsCryptoStatusOk);
    EXPECT_EQ(signature.length, 70U);
    // (uint8_t)800 is 0x20, the low byte of the signed message's length echoed back.
    EXPECT_EQ(signature.bytes[2], (uint8_t)800);

    std::vector<Bytes> sent = requests();
    ASSERT_EQ(sent.size(), 3U);
    for(size_t i = 0; i < sent.size(); i++) {
        ASSERT_EQ(sent[i].size(), TLS_CRYPTO_REQUEST_SIZE);
        // The ids count 0, 1, 2 across the two certificate requests and the signature.
        EXPECT_EQ(u16_at(sent[i], 2), i); // one id per request
    }
    EXPECT_EQ(sent[0][0], TlsCryptoRequestTypeGetCertificate);
    EXPECT_EQ(sent[0][4], TlsCryptoKeyIdIntermediate);
    EXPECT_EQ(sent[1][4], TlsCryptoKeyIdDevice);
    EXPECT_EQ(sent[2][0], TlsCryptoRequestTypeSignMessage);
    EXPECT_EQ(sent[2][4], TlsCryptoKeyIdDevice);
    EXPECT_EQ(u32_at(sent[2], 808), 800U);
    EXPECT_EQ(Bytes(sent[2].begin() + 8, sent[2].begin() + 808), message);
    EXPECT_EQ(link.channel_id(), IntercomChannelIdTlsCrypto);
    // One send per request, each with the send time-out.
    EXPECT_EQ(link.send_timeouts(), std::vector<uint32_t>(3, TLS_CRYPTO_SEND_TIMEOUT_MS));
}

// The status byte is no part of the match; a length beyond its field once read
// past it (signature) or reached the certificate parser.
TEST_F(TlsCryptoTest, AnswersAreCheckedBeforeTheyAreCopied) {
    struct Case {
        const char* what;
        uint8_t type;
        uint8_t status;
        uint32_t length;
        TlsCryptoStatus expected;
    };
    const Case cases[] = {
        {"internal error", 1, TlsCryptoStatusErrorInternal, 0, TlsCryptoStatusErrorInternal},
        {"timeout status", 1, TlsCryptoStatusErrorTimeout, 0, TlsCryptoStatusErrorTimeout},
        {"unknown status", 1, 9, 10, TlsCryptoStatusErrorInternal},
        {"signature of 80", 1, TlsCryptoStatusOk, 80, TlsCryptoStatusOk},
        {"signature of 81", 1, TlsCryptoStatusOk, 81, TlsCryptoStatusErrorInternal},
        {"signature of 4 GB", 1, TlsCryptoStatusOk, 0xFFFFFFFF, TlsCryptoStatusErrorInternal},
        {"certificate of 800", 0, TlsCryptoStatusOk, 800, TlsCryptoStatusOk},
        {"certificate of 801", 0, TlsCryptoStatusOk, 801, TlsCryptoStatusErrorInternal},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A readable answer is copied out whatever its status; a broken one is not.
        uint32_t field = c.type == 0 ? TLS_CRYPTO_CERTIFICATE_SIZE : TLS_CRYPTO_SIGNATURE_SIZE;
        // For example: "signature of 81" is longer than the 80-byte field, so the length stays
        // 12345. "internal error" is readable, so its length 0 is copied even though the call
        // fails. Status 9 is unreadable, so nothing is copied.
        uint32_t expected_length = c.status <= TlsCryptoStatusErrorInternal && c.length <= field ? c.length : 12345U;
        respond_with([&c](const Bytes& request) {
            return std::vector<Bytes>{response(c.type, c.status, u16_at(request, 2), Bytes(80, 0xAB), c.length)};
        });
        if(c.type == 0) {
            TlsCryptoCertificate cert = {};
            // The preset 12345 shows whether the service wrote the length at all.
            cert.length = 12345;
            EXPECT_EQ(certificate(TlsCryptoKeyIdDevice, &cert), c.expected);
            EXPECT_EQ(cert.length, expected_length);
        } else {
            TlsCryptoSignature signature = {};
            signature.length = 12345;
            EXPECT_EQ(sign({1, 2, 3}, &signature), c.expected);
            EXPECT_EQ(signature.length, expected_length);
        }
    }
}

TEST_F(TlsCryptoTest, SilentPeerTimesOutAfterOneSecond) {
    test::ManualClock clock;
    Caller<TlsCryptoStatus> caller([&] {
        TlsCryptoSignature signature;
        return tls_crypto_sign(tc, TlsCryptoKeyIdDevice, (const uint8_t*)"x", 1, &signature);
    });
    wait_requests(1);
    // The deadline counts from the end of the send: after 999 ms the caller must still wait.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, TLS_CRYPTO_RESPONSE_TIMEOUT_MS - 1));
    // A zero step waits until the service is blocked again, so running() is checked only after it
    // has handled the last tick.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, 0));
    EXPECT_TRUE(caller.running());
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, 1));
    EXPECT_EQ(caller.join(), TlsCryptoStatusErrorTimeout);
}

// Each mismatched answer once restarted a full one-second wait, so a peer sending
// wrong answers stalled the request (and a TLS handshake) for ever.
TEST_F(TlsCryptoTest, MismatchedAnswersDoNotExtendTheDeadline) {
    test::ManualClock clock;
    // Each request draws two answers that must not match: a wrong id, then the right id with the
    // certificate type.
    respond_with([](const Bytes& request) {
        uint16_t id = u16_at(request, 2);
        // Wrong id, then the right id with the other type.
        return std::vector<Bytes>{response(1, 0, (uint16_t)(id + 1), {}, 0), response(0, 0, id, {}, 0)};
    });
    TlsCryptoSignature signature = {};
    Caller<TlsCryptoStatus> caller(
        [&] { return tls_crypto_sign(tc, TlsCryptoKeyIdDevice, (const uint8_t*)"abc", 3, &signature); });
    wait_requests(1);
    uint32_t elapsed = 0;
    for(int i = 0; i < 3; i++) {
        // Each 300 ms step brings one more unrelated answer; if any answer restarted the wait, the
        // call would never time out.
        ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, 300));
        elapsed += 300;
        // A woken service may not have drained the last one yet: offer it again
        // in real time, without moving the test clock.
        Bytes wrong = response(1, 0, 0x7777, {}, 0);
        bool queued = false;
        for(int tries = 0; tries < 50000 && !queued; tries++) {
            queued = tls_crypto_on_rx(tc, wrong.data(), wrong.size());
            if(!queued) usleep(100);
        }
        EXPECT_TRUE(queued);
    }
    // 1000 - 900 - 1 = 99 ms leaves the caller one millisecond short of its deadline.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, TLS_CRYPTO_RESPONSE_TIMEOUT_MS - elapsed - 1));
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, 0));
    EXPECT_TRUE(caller.running());
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, 1));
    EXPECT_EQ(caller.join(), TlsCryptoStatusErrorTimeout);
}

TEST_F(TlsCryptoTest, LateAnswerIsNotTakenForTheNextRequest) {
    test::ManualClock clock;
    {
        Caller<TlsCryptoStatus> caller([&] {
            TlsCryptoCertificate cert;
            return tls_crypto_get_certificate(tc, TlsCryptoKeyIdDevice, &cert);
        });
        wait_requests(1);
        // This request carries id 0; it times out after the full answer wait.
        ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, TLS_CRYPTO_RESPONSE_TIMEOUT_MS));
        EXPECT_EQ(caller.join(), TlsCryptoStatusErrorTimeout);
    }
    // Request 0's answer comes late, with the length of a real certificate.
    Bytes late = response(0, TlsCryptoStatusOk, 0, {0xBA, 0xD0}, 2);
    // The queue accepts the answer, so it is the service that must drop it by id: the next request
    // carries id 1.
    ASSERT_TRUE(tls_crypto_on_rx(tc, late.data(), late.size()));
    respond_with(good_answer);
    TlsCryptoCertificate cert = {};
    EXPECT_EQ(certificate(TlsCryptoKeyIdDevice, &cert), TlsCryptoStatusOk);
    // Length 3 is the good answer; the late answer would have given 2.
    EXPECT_EQ(cert.length, 3U);
    EXPECT_EQ(cert.bytes[0], 0x30);
}

// A caller queued behind a service stuck in a send once waited for ever; and once
// it gave up, the service must not send its request later nor write its answer.
TEST_F(TlsCryptoTest, CallerOfAStuckServiceTimesOutAndItsRequestIsDropped) {
    test::ManualClock clock;
    respond_with(good_answer);
    // Holding sends keeps the first request inside the link's send, so the service is stuck and
    // the second caller waits in the queue.
    link.hold_sends(true);
    Caller<TlsCryptoStatus> first([&] {
        TlsCryptoCertificate cert;
        return tls_crypto_get_certificate(tc, TlsCryptoKeyIdDevice, &cert);
    });
    link.wait_in_send();
    TlsCryptoCertificate abandoned = {};
    abandoned.length = 12345;
    Caller<TlsCryptoStatus> second(
        [&] { return tls_crypto_get_certificate(tc, TlsCryptoKeyIdIntermediate, &abandoned); });
    // The service never wakes on the clock, so only the caller's own bound ends this.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(second.task(), TLS_CRYPTO_ANSWER_TIMEOUT_MS - 1));
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(second.task(), 0));
    EXPECT_TRUE(second.running());
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(second.task(), 1));
    EXPECT_EQ(second.join(), TlsCryptoStatusErrorTimeout);

    // Releasing the send lets the first request finish.
    link.hold_sends(false);
    EXPECT_EQ(first.join(), TlsCryptoStatusOk);
    TlsCryptoCertificate cert = {};
    EXPECT_EQ(certificate(TlsCryptoKeyIdDevice, &cert), TlsCryptoStatusOk);
    std::vector<Bytes> sent = requests();
    // Only the two device requests were sent. The abandoned intermediate request never went out,
    // and its destination keeps 12345.
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0][4], TlsCryptoKeyIdDevice);
    EXPECT_EQ(sent[1][4], TlsCryptoKeyIdDevice);
    EXPECT_EQ(abandoned.length, 12345U);
}

TEST_F(TlsCryptoTest, UnsentRequestFailsAtOnce) {
    // Accepting 811 of the 812 bytes, or none, counts as unsent: the call returns a timeout with
    // the clock untouched, while the fake still records both attempts.
    link.set_accept(811);
    TlsCryptoSignature signature;
    EXPECT_EQ(sign({1}, &signature), TlsCryptoStatusErrorTimeout); // no clock moved: no wait
    link.set_accept(0);
    EXPECT_EQ(sign({1}, &signature), TlsCryptoStatusErrorTimeout);
    EXPECT_EQ(requests().size(), 2U);
}

TEST_F(TlsCryptoTest, WrongSizedAnswersAreRefused) {
    // Only 808 bytes is a response; 812, the request size, is refused too.
    for(size_t size : {0, 1, 807, 809, 812, 1019}) {
        Bytes data(size, 0);
        EXPECT_FALSE(tls_crypto_on_rx(tc, data.data(), data.size())) << size;
    }
}

TEST_F(TlsCryptoTest, SignerForTlsMapsEveryOutcome) {
    struct Case {
        const char* what;
        TlsHwCryptoDigest digest;
        uint8_t status;
        uint32_t length;
        size_t room;
        int expected;
        bool traffic;
    };
    // Unsupported digests are refused before any request, so they make no traffic.
    const Case cases[] = {
        {"ok", TlsHwCryptoDigestSha256, 0, 72, 100, TLS_HW_CRYPTO_OK, true},
        {"sha384", TlsHwCryptoDigestSha384, 0, 72, 100, TLS_HW_CRYPTO_ERR_FEATURE_UNAVAILABLE, false},
        {"sha1", TlsHwCryptoDigestSha1, 0, 72, 100, TLS_HW_CRYPTO_ERR_FEATURE_UNAVAILABLE, false},
        {"internal", TlsHwCryptoDigestSha256, 2, 0, 100, TLS_HW_CRYPTO_ERR_INTERNAL, true},
        {"timeout", TlsHwCryptoDigestSha256, 1, 0, 100, TLS_HW_CRYPTO_ERR_TIMEOUT, true},
        {"too long", TlsHwCryptoDigestSha256, 0, 72, 71, TLS_HW_CRYPTO_ERR_BUFFER_TOO_SMALL, true},
    };
    const Bytes verify(130, 0x20);
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        respond_with([&c](const Bytes& request) {
            return std::vector<Bytes>{response(1, c.status, u16_at(request, 2), Bytes(80, 0x5A), c.length)};
        });
        size_t before = requests().size();
        uint8_t out[100] = {};
        size_t out_length = 0;
        Caller<int> caller(
            [&] { return tls_crypto_hw_sign(tc, c.digest, verify.data(), verify.size(), out, c.room, &out_length); });
        EXPECT_EQ(caller.join(), c.expected);
        EXPECT_EQ(requests().size() - before, c.traffic ? 1U : 0U);
        if(c.expected == TLS_HW_CRYPTO_OK) {
            EXPECT_EQ(out_length, c.length);
            // out[71] is the last of the 72 copied bytes, all 0x5A from the payload.
            EXPECT_EQ(out[71], 0x5A);
            // The whole structure goes to the co-processor, not a digest of it.
            Bytes sent = requests().back();
            // A length field of 130 shows that the whole structure was sent, not a 32-byte digest.
            EXPECT_EQ(u32_at(sent, 808), verify.size());
        }
    }
}

TEST(TlsCryptoArguments, OutOfRangeArgumentsAreFatal) {
    IntercomLinkFake link;
    // No service thread runs here: each check fires inside the call and ends the process with exit
    // code 4. The tests cover lengths 0 and 801, key id 2 and a null destination.
    TlsCrypto* tc = tls_crypto_alloc(&link);
    TlsCryptoSignature signature;
    TlsCryptoCertificate cert;
    uint8_t data[801] = {};
    EXPECT_EXIT(tls_crypto_sign(tc, TlsCryptoKeyIdDevice, data, 0, &signature), testing::ExitedWithCode(4), "");
    EXPECT_EXIT(tls_crypto_sign(tc, TlsCryptoKeyIdDevice, data, 801, &signature), testing::ExitedWithCode(4), "");
    EXPECT_EXIT(tls_crypto_get_certificate(tc, (TlsCryptoKeyId)2, &cert), testing::ExitedWithCode(4), "");
    EXPECT_EXIT(tls_crypto_get_certificate(tc, TlsCryptoKeyIdDevice, nullptr), testing::ExitedWithCode(4), "");
    tls_crypto_free(tc);
}

} // namespace
