// The pool client: message processing and framing on their own (PoolLines), then the client
// against the test pool on the board's loopback (the other suites; each runs on its own board).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dag_double.h"
#include "pool_helpers.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_misc.h"
#include "veko_netlink.h"
#include "veko_server.h"
#include "veko_web.h"

namespace {

using namespace pooltest;

// A lost pool connection must not end the test process.
const bool g_ignoreSigpipe = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Each text is 66 characters, "0x" and 64 digits. kBoundary is eight zero digits then 56 'f';
// kZeroHash is the all-zero hash, which the cases below show is never handed on.
const std::string kSeed = hash_text(7, 'b');
const std::string kBoundary = "0x00000000" + std::string(56, 'f');
const std::string kZeroHash = "0x" + std::string(64, '0');

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A work push with id 0 carrying the given result items.
std::string push_line(const std::string& items) {
    // Id 0 marks a push; answers to the client's own requests carry other ids.
    return R"({"id":0,"jsonrpc":"2.0","result":[)" + items + "]}";
}

// The header comes from hash_text with fill 'a', so each number gives a distinct package. Cases
// append a fourth item for the block number.
std::string items(unsigned header, const std::string& boundary = kBoundary) {
    return quoted(hash_text(header)) + "," + quoted(kSeed) + "," + quoted(boundary);
}

// The client's own formatter is used so texts compare directly with hash_text. The buffer holds
// "0x", 64 digits and the terminator.
std::string hex(const uint8_t* bytes) {
    char text[2 + 64 + 1] = {};
    veko_misc_hex_buffer_to_str(text, bytes, VEKO_HASH_LEN, 1);
    return text;
}

// Hand-overs from index first on, in call order, as header texts. Callers pass a count taken
// before the action under test.
std::vector<std::string> headers_since(size_t first) {
    std::vector<std::string> out;
    const auto all = dag_double::calls();
    for (size_t i = first; i < all.size(); ++i) {
        out.push_back(hex(all[i].stPack.au8Header));
    }
    return out;
}

void set_pool(const char* url, int port) {
    PthreadLock lock(g_stCfgMutex);  // as a reload: the client's threads copy the texts under it
    veko_cfg_copy_text(g_stCfgParam.as8PoolUrl, sizeof(g_stCfgParam.as8PoolUrl), url);
    g_stCfgParam.s32PoolPort = port;
    veko_cfg_copy_text(g_stCfgParam.as8PoolUsr, sizeof(g_stCfgParam.as8PoolUsr), "acct");
    veko_cfg_copy_text(g_stCfgParam.as8Woker, sizeof(g_stCfgParam.as8Woker), "w1");
    // Set to 1 on every call; PoolGate clears it afterwards to run the client in management mode.
    g_stCfgParam.enablePlDag = 1;
}

// Header bytes are 0xc0, 0xc1, … and mix digest bytes 0, 1, … (byte 0 is 0xc0 and 0x00), so two
// solutions differ only in the nonce.
SERVER_SOLUTION_S made_up_solution(uint64_t nonce) {
    SERVER_SOLUTION_S s;
    s.u64Nonce = nonce;
    for (size_t i = 0; i < VEKO_HASH_LEN; ++i) {
        s.au8Header[i] = static_cast<uint8_t>(0xc0 + i);
        s.au8MixDigest[i] = static_cast<uint8_t>(i);
    }
    return s;
}

// A result of chip (qspi, cs), engine pe, handed on as the driver's result channel does:
// received into g_stAnswerMsg and processed, which submits it under the next share id
// (returned). A chip's tenth result within seconds would stop it (the rate check): no chip
// reports ten in this binary.
int32_t result_from_chip(int qspi, int cs, int pe) {
    // The id is read first, because processing the result submits under g_s32Id and moves it on.
    const int32_t id = g_s32Id;
    g_stAnswerMsg = AXI_ANSWER_MSG_S{};
    g_stAnswerMsg.u8Type = AXI_MSG_NONCE;
    g_stAnswerMsg.s32QspiId = qspi;
    g_stAnswerMsg.s32QspiCs = cs;
    g_stAnswerMsg.s32Pe = pe;
    // Adding the id gives every share its own nonce, e.g. id 40 gives 0x5028.
    g_stAnswerMsg.u64Nonce = 0x5000 + static_cast<uint64_t>(id);
    EXPECT_EQ(axi_netlink_process_message(&g_stAnswerMsg, sizeof(g_stAnswerMsg)), 0);
    return id;
}

std::string answer(int32_t id, const char* result) {
    // result is spliced in as raw JSON, so "true", "false" or "null" can be passed.
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + result + "}";
}

// ---------------------------------------------------------------------------------------
// Message processing and framing, fed directly; the pool connection is a socket pair.

class PoolLines : public ::testing::Test {
protected:
    // A running receive thread would read the same globals, so the suite refuses to run beside it.
    // Counters, the work package, chip status and the answer message are zeroed, and framing left
    // over from an earlier test is discarded.
    void SetUp() override {
        ASSERT_EQ(g_stThreadServer, 0u) << "run this suite without the live client";
        log_reset();
        g_solutionAccount = SOLUTION_ACCOUNT_S{};
        g_stServerShare = SERVER_SHARE_S{};
        g_stWorkPack = WORK_PACK_S{};
        g_stAxiPriv = AXI_PRIV_S{};
        g_stAnswerMsg = AXI_ANSWER_MSG_S{};
        set_pool("127.0.0.1", 1);
        veko_server_recv_discard();
    }
    // process_line takes one framed line, so no line end is appended.
    static void line(const std::string& text) { veko_server_process_line(text.data(), text.size()); }
};

TEST_F(PoolLines, WorkItemsBecomeThePackageOrAreDroppedWithTheirLine) {
    struct Case {
        const char* name;
        std::string items;
        bool handed;
        int32_t block;
        const char* logLine;
    };
    // Used only by the case whose texts lack the 0x prefix.
    const std::string h64 = std::string(64, 'a');
    const Case cases[] = {
        // A block number the client cannot read costs only the number, never the work.
        {"numeric block", items(11) + ",500001", true, 500001, nullptr},
        {"empty block", items(12) + ",\"\"", true, -1, "block is abnormal in workpackage"},
        {"bare 0x block", items(13) + ",\"0x\"", true, -1, "block is abnormal in workpackage"},
        {"non-hex block", items(14) + ",\"0x7z\"", true, -1, "block is abnormal in workpackage"},
        {"object block", items(15) + ",{}", true, -1, "block is abnormal in workpackage"},
        {"null block", items(9) + ",null", true, -1, "block is abnormal in workpackage"},
        {"short boundary", items(1, "0x1234"), true, -1, "sShareTarget Total 66 bytes after adding 0\n"},
        {"block at the limit", items(2) + ",\"0x9660180\"", true, 157680000, nullptr},
        {"block above the limit", items(3) + ",\"0x9660181\"", true, -1, "block is abnormal in workpackage"},
        {"block 0x10", items(4) + ",\"0x10\"", true, 16, nullptr},
        {"texts without 0x", quoted(h64.substr(0, 63) + "5") + "," + quoted(kSeed.substr(2)) + ",\"ffff\"", true, -1,
         "sShareTarget Total 66 bytes after adding 0\n"},
        {"zero header", quoted(kZeroHash) + "," + quoted(kSeed) + "," + quoted(kBoundary), false, -1, nullptr},
        {"zero boundary", items(5, kZeroHash), false, -1, nullptr},
        {"65-digit seed", quoted(hash_text(6)) + "," + quoted(kSeed + "0") + "," + quoted(kBoundary), false, -1,
         "item2 in result array is error\n"},
        {"non-hex header", quoted(hash_text(7).substr(0, 65) + "g") + "," + quoted(kSeed) + "," + quoted(kBoundary),
         false, -1, "item1 in result array is error\n"},
        {"numeric header", "5," + quoted(kSeed) + "," + quoted(kBoundary), false, -1,
         "item1 in result array is error\n"},
        {"two items", quoted(hash_text(8)) + "," + quoted(kSeed), false, -1, "item3 in result array is error\n"},
        {"bare prefix", quoted(hash_text(10)) + "," + quoted(kSeed) + ",\"0x\"", false, -1,
         "item3 in result array is error\n"},
    };
    // The log is reset per case, so each logLine is looked for among that case's entries only.
    for (const Case& c : cases) {
        log_reset();
        const size_t before = dag_double::count();
        line(push_line(c.items));
        // ASSERT ends the loop on the first miscount, because the indexing after the loop relies
        // on every count being right.
        ASSERT_EQ(dag_double::count(), before + (c.handed ? 1 : 0)) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log_has(c.logLine)) << c.name;
        }
        if (c.handed) {
            const WORK_PACK_S pack = dag_double::calls().back().stPack;
            EXPECT_EQ(pack.s32BlockNum, c.block) << c.name;
            // The handed package equals the client's g_stWorkPack byte for byte.
            EXPECT_EQ(std::memcmp(&pack, &g_stWorkPack, sizeof(pack)), 0) << c.name;
        }
    }
    // The short boundary as a big-endian number: 0x12 0x34 at the end, zeros before.
    const WORK_PACK_S shortBoundary = dag_double::calls()[dag_double::count() - 5].stPack;
    // count()-5: after "short boundary" four more cases are handed on ("block at the limit",
    // "block above the limit", "block 0x10", "texts without 0x"), and the last seven cases are all
    // dropped.
    EXPECT_EQ(hex(shortBoundary.au8Target), "0x" + std::string(60, '0') + "1234");
    EXPECT_EQ(hex(shortBoundary.au8Header), hash_text(1));
    EXPECT_EQ(hex(shortBoundary.au8Seed), kSeed);
    // Texts without the prefix are numbers too; the share target is kept with the prefix.
    EXPECT_EQ(hex(g_stWorkPack.au8Target), "0x" + std::string(60, '0') + "ffff");
    EXPECT_STREQ(g_stServerShare.as8ShareTarget, ("0x" + std::string(60, '0') + "ffff").c_str());
}

TEST_F(PoolLines, APackageRepeatedExactlyIsHandedOnOnce) {
    const size_t before = dag_double::count();
    line(push_line(items(20)));
    // Same items as the push before, so the count rises only once even though the id differs.
    line(R"({"id":2,"result":[)" + items(20) + "]}");  // the answer to a keep-alive
    EXPECT_EQ(dag_double::count(), before + 1);
    // Only the boundary changes, which is enough for a second hand-over.
    line(push_line(items(20, "0x" + std::string(8, '0') + std::string(56, 'e'))));  // new boundary
    EXPECT_EQ(dag_double::count(), before + 2);
}

TEST_F(PoolLines, ShareAnswersCountPerBoardAndARejectRunCountsOnce) {
    // The peer gives the client a connected socket so result_from_chip can submit.
    PoolPeer peer;
    std::vector<int32_t> ids;
    // Eight shares of one chip, qspi 5 and cs 2; the counts below show it on board index 1.
    for (int i = 0; i < 8; ++i) ids.push_back(result_from_chip(5, 2, 7));
    const SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    for (size_t i = 0; i < 7; ++i) {
        line(answer(ids[i], "false"));
        if (i == 5) {  // six rejects in a row from one chip count once in the total
            EXPECT_EQ(acc.astBoard[1].s32Reject, 6);
            EXPECT_EQ(acc.s32TotalReject, 1);
            EXPECT_TRUE(log_has("#####################qspi=5,cs=2,Total Reject Count is 5\n"));
        }
    }
    EXPECT_EQ(acc.astBoard[1].s32Reject, 7);
    EXPECT_EQ(acc.s32TotalReject, 1);
    // The chip's status counts its answered shares: 7 after seven rejects here. In the next test,
    // one accept and one reject give 2.
    EXPECT_EQ(g_stAxiPriv.aas32AsicStatus[5][2], 7);
    EXPECT_TRUE(log_has("##################qspi=5,cs=2,Reject count=6\n"));
    EXPECT_TRUE(log_has("answer: qspi=5, cs=2, pe=7, false\n", 7));

    // An accept is credited to the same board, and the reject run ends with s32RejectRepeat back
    // at 0.
    line(answer(ids[7], "true"));
    EXPECT_EQ(acc.astBoard[1].s32Accept, 1);
    EXPECT_EQ(acc.s32TotalAccept, 1);
    EXPECT_EQ(g_stServerShare.s32RejectRepeat, 0);
    EXPECT_TRUE(log_has("answer: qspi=5, cs=2, pe=7, true\n"));

    // Another chip on board 3; an error object without a true result is a reject.
    const int32_t first = result_from_chip(9, 0, 1);
    const int32_t second = result_from_chip(9, 0, 1);
    line("{\"id\":" + std::to_string(first) + R"(,"result":null,"error":{"code":-32005,"message":"invalid share"}})");
    line("{\"id\":" + std::to_string(second) + R"(,"error":"stale"})");
    EXPECT_EQ(acc.astBoard[2].s32Reject, 2);
    // The total goes from 1 to 3: the two rejects of chip 9,0 count one each, while the run of
    // seven from chip 5,2 counted once.
    EXPECT_EQ(acc.s32TotalReject, 3);
    EXPECT_EQ(g_stAxiPriv.aas32AsicStatus[9][0], 2);
    // Board 0 stays untouched; only boards of answering chips are credited.
    EXPECT_EQ(acc.astBoard[0].s32Reject + acc.astBoard[0].s32Accept, 0);
}

// Shares of two chips in flight, answered in another order: each answer goes to the chip
// whose share it answers. An id that names no share in flight (answered already, never sent,
// or forgotten after VEKO_SERVER_IN_FLIGHT newer shares) credits nobody and is counted once.
TEST_F(PoolLines, AnswersAreCreditedToTheChipWhoseShareTheyAnswer) {
    PoolPeer peer;
    // a1, b1 and a2 are taken in increasing order. Chip 1,3 shows up on board 0 and chip 10,2 on
    // board 2.
    const int32_t a1 = result_from_chip(1, 3, 11);
    const int32_t b1 = result_from_chip(10, 2, 40);
    const int32_t a2 = result_from_chip(1, 3, 12);
    // All three submissions reached the socket before any answer.
    EXPECT_EQ(count_of(peer.take(), "eth_submitWork"), 3u);
    // The answers come in the order b1, a2, a1, not the order the shares were sent.
    line(answer(b1, "true"));
    line(answer(a2, "false"));
    line(answer(a1, "true"));
    const SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    EXPECT_EQ(acc.astBoard[0].s32Accept, 1);
    EXPECT_EQ(acc.astBoard[0].s32Reject, 1);
    EXPECT_EQ(acc.astBoard[2].s32Accept, 1);
    EXPECT_EQ(acc.astBoard[2].s32Reject, 0);
    EXPECT_EQ(g_stAxiPriv.aas32AsicStatus[1][3], 2);
    EXPECT_EQ(g_stAxiPriv.aas32AsicStatus[10][2], 1);
    EXPECT_TRUE(log_has("answer: qspi=10, cs=2, pe=40, true\n"));
    EXPECT_TRUE(log_has("answer: qspi=1, cs=3, pe=12, false\n"));
    EXPECT_TRUE(log_has("answer: qspi=1, cs=3, pe=11, true\n"));

    // b1 was answered already and a2+1000 was never sent, so the unmatched counter goes to 1 and
    // then 2.
    line(answer(b1, "true"));
    line(answer(a2 + 1000, "false"));
    EXPECT_TRUE(log_has("answer to id " + std::to_string(b1) + " matches no share in flight, unmatched=1\n"));
    EXPECT_TRUE(log_has("answer to id " + std::to_string(a2 + 1000) + " matches no share in flight, unmatched=2\n"));

    // The oldest of one share more than the table keeps is forgotten; the newest is not.
    const int32_t oldest = g_s32Id;
    // n runs from 0 to VEKO_SERVER_IN_FLIGHT inclusive, one submission more than the table keeps,
    // so oldest is pushed out.
    for (size_t n = 0; n <= VEKO_SERVER_IN_FLIGHT; ++n) {
        const SERVER_SOLUTION_S s = made_up_solution(0x7000 + n);
        ASSERT_EQ(veko_server_submit_solution(&s, 0), 0);
        // The peer is drained every 64 submissions so that the client's writes do not meet a full
        // socket buffer.
        if (n % 64 == 0) peer.take();
    }
    line(answer(oldest, "true"));
    // The newest share is still in flight and is credited.
    line(answer(g_s32Id - 1, "true"));
    EXPECT_TRUE(log_has("answer to id " + std::to_string(oldest) + " matches no share in flight, unmatched=3\n"));
    // The newest share came from submit_solution directly, not from a chip. Its accept raises the
    // total to 3 while the boards' accepts stay at 2 (a1 and b1).
    EXPECT_EQ(acc.s32TotalAccept, 3);
    EXPECT_EQ(acc.s32TotalReject, 1);
    EXPECT_EQ(acc.astBoard[0].s32Accept + acc.astBoard[1].s32Accept + acc.astBoard[2].s32Accept, 2);
    EXPECT_EQ(acc.astBoard[0].s32Reject + acc.astBoard[1].s32Reject + acc.astBoard[2].s32Reject, 1);
}

TEST_F(PoolLines, ProtocolFaultsAreLoggedAndChangeNothing) {
    PoolPeer peer;
    struct Case {
        std::string line;
        const char* logLine;
    };
    // Ids 7 and -3 match nothing. Id 2 with a non-array result cannot be read as work. The next
    // cases have no id, are not an object, are not JSON, or have no result.
    const Case cases[] = {
        {R"({"id":7,"result":true})", "Got response for unknow message id [\"7\"] Discarding ..."},
        {R"({"id":-3,"result":false})", "Got response for unknow message id [\"-3\"] Discarding ..."},
        {R"({"id":2,"result":true})", "parse error ,please check parsing process\r\n"},
        {R"({"jsonrpc":"2.0","result":[)" + items(30) + "]}", "id in recvbuf is null\r\n"},
        {R"([1,2,3])", "id in recvbuf is null\r\n"},
        {R"(this is no JSON {"id":0,)", "ps8RecvBuf failed to parse into Json\n"},
        {R"({"id":0,"jsonrpc":"2.0"})", "result in recvbuf is null\r\n"},
    };
    const size_t before = dag_double::count();
    for (const Case& c : cases) {
        log_reset();
        line(c.line);
        EXPECT_TRUE(log_has(c.logLine)) << c.line;
    }
    // No case hands work on, counts an answer or writes to the pool.
    EXPECT_EQ(dag_double::count(), before);
    EXPECT_EQ(g_solutionAccount.s32TotalAccept + g_solutionAccount.s32TotalReject, 0);
    EXPECT_EQ(peer.take(), "");
}

TEST_F(PoolLines, LoginAnswersAndPoolRequestsGetTheirReplies) {
    PoolPeer peer;
    struct Case {
        const char* line;
        const char* written;
        const char* logLine;
    };
    // A true login answer (id 1) is followed by a request for work with id 2; a false one is only
    // logged. A version request is answered in its own style, carrying jsonrpc if the request did
    // and "error":null if not. An unknown method, and an id-0 answer that is no work, both get
    // "Method not found". Every written message ends with an extra "\n".
    const Case cases[] = {
        {R"({"id":1,"jsonrpc":"2.0","result":true})", "{\"id\":2,\"method\":\"eth_getWork\",\"params\":[]}\n\n",
         nullptr},
        {R"({"id":1,"result":false})", "", "login response failed\r\n"},
        {R"({"id":0,"method":"client.get_version","params":[]})",
         "{\"id\":0,\"result\":\"veko/1.0\",\"error\":null}\n\n", nullptr},
        {R"({"id":9,"jsonrpc":"2.0","method":"client.get_version","params":[]})",
         "{\"id\":9,\"result\":\"veko/1.0\",\"jsonrpc\":\"2.0\"}\n\n", nullptr},
        {R"({"id":0,"jsonrpc":"2.0","method":"client.show_message","params":["hi"]})",
         "{\"jsonrpc\":\"2.0\",\"id\":0,\"error\":\"Method not found\"}\n\n", "Got unknown method"},
        {R"({"id":0,"result":true})", "{\"jsonrpc\":\"2.0\",\"id\":0,\"error\":\"Method not found\"}\n\n",
         "Got unknown method"},
    };
    for (const Case& c : cases) {
        log_reset();
        line(c.line);
        // take waits its default 200 ms, so "" means nothing was written in that time.
        EXPECT_EQ(peer.take(), c.written) << c.line;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log_has(c.logLine)) << c.line;
        }
    }
}

TEST_F(PoolLines, SolutionTextAndTheIdWrap) {
    {
        PoolPeer peer;
        // The first two submissions use the last two ids, 2147483631 and 2147483632. The third
        // wraps to 40, leaving g_s32Id at 41.
        g_s32Id = VEKO_SERVER_ID_LAST - 1;
        const SERVER_SOLUTION_S s = made_up_solution(0xc0ffee);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(veko_server_submit_solution(&s, 0), 0);
        }
        std::string header = "0x";
        std::string mix = "0x";
        char byte[3];
        // The expected texts are built without the client's formatter, two lowercase hex digits
        // per byte.
        for (size_t i = 0; i < VEKO_HASH_LEN; ++i) {
            std::snprintf(byte, sizeof(byte), "%02x", s.au8Header[i]);
            header += byte;
            std::snprintf(byte, sizeof(byte), "%02x", s.au8MixDigest[i]);
            mix += byte;
        }
        auto message = [&](const char* id) {
            // The nonce is 16 hex digits after 0x, and the worker is the one set_pool wrote.
            return std::string("{\"id\":") + id + ",\"method\":\"eth_submitWork\",\"params\":[\"0x0000000000c0ffee\",\"" +
                   header + "\",\"" + mix + "\"],\"worker\":\"w1\"}\n\n";
        };
        EXPECT_EQ(peer.take(), message("2147483631") + message("2147483632") + message("40"));
        EXPECT_EQ(g_s32Id, 41);
    }
    // The peer has ended, so g_s32ServerFd is -1 here.
    const SERVER_SOLUTION_S s = made_up_solution(1);
    EXPECT_EQ(veko_server_submit_solution(&s, 0), -1);  // no connection: the solution is lost
    EXPECT_TRUE(log_has("server not connect, can't send solution\n"));
    // The id moves on even though the submission failed: 41 becomes 42.
    EXPECT_EQ(g_s32Id, 42);
}

TEST_F(PoolLines, ConcurrentSubmissionsKeepEachMessageWithItsExtraLineEnd) {
    PoolPeer peer;
    // Starting at the first id makes the range check at the end exact.
    g_s32Id = VEKO_SERVER_ID_FIRST;
    std::atomic<bool> done{false};
    std::string stream;
    // The reader collects until all writers are done, then takes once more for what is still
    // arriving.
    std::thread reader([&] {
        while (!done) {
            stream += peer.take(50ms);
        }
        stream += peer.take(50ms);
    });
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const SERVER_SOLUTION_S s = made_up_solution(static_cast<uint64_t>(t * kEach + i));
                veko_server_submit_solution(&s, 0);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    done = true;
    reader.join();

    std::set<int> ids;
    size_t pos = 0;
    // Every message must end in "\n\n" and hold no other line end. Two writes mixed on the socket
    // would break one of these.
    while (pos < stream.size()) {
        const size_t end = stream.find("\n\n", pos);
        ASSERT_NE(end, std::string::npos) << "a message without its extra line end";
        const std::string message = stream.substr(pos, end - pos);
        ASSERT_EQ(message.find('\n'), std::string::npos) << "two messages mixed on the socket";
        CJsonPtr json(cJSON_Parse(message.c_str()));
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(json.get(), "id");
        ASSERT_TRUE(cJSON_IsNumber(id)) << message;
        ids.insert(id->valueint);
        pos = end + 2;
    }
    // 800 distinct ids spanning first id to first id + 799 mean no id was given twice or skipped.
    ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach)) << "ids given twice";
    EXPECT_EQ(*ids.begin(), VEKO_SERVER_ID_FIRST);
    EXPECT_EQ(*ids.rbegin(), VEKO_SERVER_ID_FIRST + kThreads * kEach - 1);
}

TEST_F(PoolLines, FramingKeepsPartialLinesAndDropsOverlongOnes) {
    // "split" must hand nothing on before its last chunk. "CRLF and blank lines" drops a \r before
    // \n, ignores blank and whitespace lines, and joins a \r with the \n of the next chunk. The
    // two overlong cases drop more than 4096 bytes without a line end, even when no single chunk
    // is that long, and keep the next line. "line at the limit" is padded to exactly 4096 bytes
    // before its line end.
    auto p = [](unsigned header) { return push_line(items(header)); };
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<unsigned> headers;  // handed on, in order
        const char* logLine;
    };
    const std::string split = p(103);
    const Case cases[] = {
        {"joined", {p(101) + "\n" + p(102) + "\n"}, {101, 102}, nullptr},
        {"split", {split.substr(0, 10), split.substr(10, 90), split.substr(100) + "\n"}, {103}, nullptr},
        {"CRLF and blank lines", {"\r\n", p(104) + "\r\n\n  \r\n", p(105) + "\r", "\n"}, {104, 105}, nullptr},
        {"overlong", {std::string(5000, 'x') + "\n" + p(106) + "\n"}, {106}, "pool line longer than 4096 bytes dropped\n"},
        {"overlong over reads", {std::string(3000, '{'), std::string(3000, 'y'), "}\n" + p(107) + "\n"}, {107},
         "pool line longer than 4096 bytes dropped\n"},
        {"line at the limit", {std::string(4096 - p(108).size(), ' ') + p(108) + "\n"}, {108}, nullptr},
    };
    for (const Case& c : cases) {
        log_reset();
        const size_t before = dag_double::count();
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            veko_server_recv_chunk(c.chunks[i].data(), c.chunks[i].size());
            // Only "split" checks the count between chunks.
            if (i + 1 < c.chunks.size() && std::string(c.name) == "split") {
                EXPECT_EQ(dag_double::count(), before) << "a partial line was processed";
            }
        }
        std::vector<std::string> expected;
        for (unsigned h : c.headers) {
            expected.push_back(hash_text(h));
        }
        EXPECT_EQ(headers_since(before), expected) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log_has(c.logLine)) << c.name;
        }
    }
    // A partial line is forgotten when the connection is replaced.
    const size_t before = dag_double::count();
    const std::string cut = p(109);
    // 40 bytes of a line are held back when the connection is replaced.
    veko_server_recv_chunk(cut.data(), 40);
    // Discarding drops them, so the rest of that line is no longer joined to its start. Only 110
    // is handed on.
    veko_server_recv_discard();
    const std::string rest = cut.substr(40) + "\n" + p(110) + "\n";
    veko_server_recv_chunk(rest.data(), rest.size());
    EXPECT_EQ(headers_since(before), std::vector<std::string>{hash_text(110)});
}

// ---------------------------------------------------------------------------------------
// The client against the test pool. One pool and one client per process.

struct Live {
    // Epoch 1: the seed of epoch 0 is all zeros, and work with a zero hash is never handed on.
    TestPool pool{{"--push-interval", "0", "--answer", "true", "--epoch", "1"}};
    // Built once per process, on the first PoolLive SetUp. The log is reset before
    // veko_server_init starts the client's threads, so the checks see the first login's entries.
    Live() {
        log_reset();
        set_pool("127.0.0.1", pool.port());
        g_stAxiPriv = AXI_PRIV_S{};
        veko_server_init();
    }
};

Live& live() {
    // A function-local static, built on first use and never destroyed, since main ends with _exit.
    static Live instance;
    return instance;
}

class PoolLive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(live().pool.ok()) << "the test pool did not start";
        // Waits for the pool to count a login and the client to report status 1, then for the
        // first package. Later tests in the process reuse this connection.
        ASSERT_TRUE(wait_for([] { return live().pool.stat("logins") >= 1 && g_stAxiPriv.s32PoolStatus == 1; }, 20s));
        ASSERT_TRUE(wait_for([] { return dag_double::count() >= 1; }));
    }
    void TearDown() override {
        if (HasFailure()) {
            // Both logs are printed only when the test failed.
            std::printf("--- client log\n%s--- pool log\n%s", log_text().c_str(), pool().log().c_str());
        }
    }
    static TestPool& pool() { return live().pool; }
    // Posts to the control port; the body is a JSON text.
    static std::string post(const char* path, const std::string& body) { return pool().http("POST", path, body); }
    static bool logins_reach(double n, std::chrono::milliseconds limit = 15s) {
        return wait_for([&] { return pool().stat("logins") >= n; }, limit);
    }
};

// One chunk gives {"data": text}; more give {"chunks": [...], "delay_ms": n}. delay_ms is sent
// only with chunks.
std::string send_body(const std::vector<std::string>& chunks, int delayMs) {
    CJsonPtr obj(cJSON_CreateObject());
    if (chunks.size() == 1) {
        cJSON_AddStringToObject(obj.get(), "data", chunks[0].c_str());
    } else {
        cJSON* list = cJSON_AddArrayToObject(obj.get(), "chunks");
        for (const auto& c : chunks) {
            cJSON_AddItemToArray(list, cJSON_CreateString(c.c_str()));
        }
        cJSON_AddNumberToObject(obj.get(), "delay_ms", delayMs);
    }
    // The printed text is copied into the returned string before CJsonText releases it.
    CJsonText text(cJSON_PrintUnformatted(obj.get()));
    return text.get();
}

TEST_F(PoolLive, LogsInAndTakesWorkFromAnswersAndPushes) {
    // The red LED mode is 1 while connected; the DNS case below expects 3 while failing.
    EXPECT_EQ(g_stAxiPriv.s32RedLedMode, 1);
    // The login exactly as the pool logged it: account acct, password x, worker w1.
    EXPECT_NE(pool().log().find(R"(recv "{\"id\":1,\"method\":\"eth_submitLogin\",\"params\":[\"acct\",\"x\"],\"worker\":\"w1\"}")"),
              std::string::npos);
    EXPECT_NE(pool().log().find("login acct worker \"w1\""), std::string::npos);
    // The first package, taken from the login's answer, carries the pool's seed.
    EXPECT_EQ(hex(dag_double::calls()[0].stPack.au8Seed), pool().work("seed"));

    const size_t before = dag_double::count();
    // An empty body makes the pool push its current work.
    post("/push", "");
    ASSERT_TRUE(dag_double::wait_beyond(before, 5s));
    const WORK_PACK_S pack = dag_double::calls().back().stPack;
    EXPECT_EQ(hex(pack.au8Header), pool().work("header"));
    EXPECT_EQ(hex(pack.au8Seed), pool().work("seed"));
    EXPECT_EQ(hex(pack.au8Target), pool().work("boundary"));
    CJsonPtr stats = pool().stats();
    const cJSON* block = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(stats.get(), "work"), "block");
    ASSERT_TRUE(cJSON_IsNumber(block));
    EXPECT_EQ(pack.s32BlockNum, block->valueint);
}

TEST_F(PoolLive, PushVariantsOfRealPools) {
    struct Case {
        std::string body;
        bool handed;
        int32_t block;
        std::string target;  // "" to skip
    };
    // Headers filled with 'd' differ from the 'a' headers of the other tests; rest adds members to
    // the body.
    auto with = [](unsigned header, const std::string& rest) {
        return "{\"header\":\"" + hash_text(header, 'd') + "\"" + rest + "}";
    };
    // A short boundary is padded to a full target, and a block above the limit or a null block
    // reads as -1. A zero header is never handed on.
    const Case cases[] = {
        {with(201, R"(,"boundary":"0x1234")"), true, 30001, "0x" + std::string(60, '0') + "1234"},
        {with(202, R"(,"block":"0x9660181")"), true, -1, ""},
        {with(203, R"(,"block":"0x10")"), true, 16, ""},
        {with(204, R"(,"block":null,"jsonrpc":false)"), true, -1, ""},
        {R"({"header":")" + kZeroHash + "\"}", false, -1, ""},
    };
    for (const Case& c : cases) {
        const size_t before = dag_double::count();
        post("/push", c.body);
        if (!c.handed) {
            // Nothing is handed on: the next package to arrive is the following push.
            post("/push", with(299, ""));
        }
        ASSERT_TRUE(dag_double::wait_beyond(before, 5s)) << c.body;
        // Index before is the first package after this push. For the zero header that is the 299
        // push.
        const WORK_PACK_S pack = dag_double::calls()[before].stPack;
        // substr(11, 66): the body starts with {"header":", 11 characters, so the next 66 are the
        // header text.
        EXPECT_EQ(hex(pack.au8Header), c.handed ? c.body.substr(11, 66) : hash_text(299, 'd')) << c.body;
        if (c.handed) {
            EXPECT_EQ(pack.s32BlockNum, c.block) << c.body;
        }
        if (!c.target.empty()) {
            EXPECT_EQ(hex(pack.au8Target), c.target);
        }
    }
}

TEST_F(PoolLive, FramingOverTheSocket) {
    auto p = [](unsigned header) { return push_line(items(header)); };
    const std::string split = p(303);
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<unsigned> headers;
    };
    const Case cases[] = {
        {"joined", {p(301) + "\n" + p(302) + "\n"}, {301, 302}},
        {"split", {split.substr(0, 7), split.substr(7, 100), split.substr(107) + "\n"}, {303}},
        {"garbage, CRLF and blank", {"no JSON {\"id\":0,\r\n\r\n" + p(304) + "\r\n"}, {304}},
        {"overlong", {std::string(6000, 'x') + "\n" + p(305) + "\n"}, {305}},
    };
    for (const Case& c : cases) {
        const size_t before = dag_double::count();
        // 100 ms between chunks, so each one arrives in a read of its own.
        post("/send", send_body(c.chunks, 100));
        // Waits for at least the expected number of packages; the comparison below catches extras.
        ASSERT_TRUE(wait_for([&] { return dag_double::count() >= before + c.headers.size(); }, 5s)) << c.name;
        std::vector<std::string> expected;
        for (unsigned h : c.headers) {
            expected.push_back(hash_text(h));
        }
        EXPECT_EQ(headers_since(before), expected) << c.name;
    }
    EXPECT_TRUE(log_has("pool line longer than 4096 bytes dropped\n"));
    // Every framing case, garbage and overlong lines included, was handled on the first
    // connection.
    EXPECT_EQ(pool().stat("logins"), 1) << "no framing case may cost the connection";
}

TEST_F(PoolLive, TheRequestsOfThePoolAreAnswered) {
    // Counters are read first because earlier tests in this process already raised them.
    const double versions = pool().stat("replies_version");
    const double notFound = pool().stat("replies_method_not_found");
    // Both requests are sent in one chunk with no delay.
    post("/send", send_body({"{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"client.get_version\",\"params\":[]}\n"
                             "{\"id\":0,\"method\":\"client.show_message\",\"params\":[\"hi\"]}\n"},
                            0));
    EXPECT_TRUE(wait_for([&] { return pool().stat("replies_version") == versions + 1; }, 5s));
    EXPECT_TRUE(wait_for([&] { return pool().stat("replies_method_not_found") == notFound + 1; }, 5s));
}

TEST_F(PoolLive, ThePoolsAnswersAreCountedPerBoard) {
    const SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    const int reject0 = acc.astBoard[0].s32Reject;
    const int totalReject = acc.s32TotalReject;
    const int accept0 = acc.astBoard[0].s32Accept;
    const double falses = pool().stat("answers_false");
    // Cleared before the run of six rejects; the total then rises by one for the whole run.
    g_stServerShare.s32LastRejectQspi = -1;
    post("/config", R"({"answer":"false"})");
    // Six shares of chip qspi 2, cs 1, credited to board 0.
    for (int n = 0; n < 6; ++n) result_from_chip(2, 1, 3);
    EXPECT_TRUE(wait_for([&] { return acc.astBoard[0].s32Reject == reject0 + 6; }, 5s));
    EXPECT_EQ(pool().stat("answers_false"), falses + 6);
    EXPECT_EQ(acc.s32TotalReject, totalReject + 1);

    post("/config", R"({"answer":"true"})");
    result_from_chip(2, 1, 3);
    EXPECT_TRUE(wait_for([&] { return acc.astBoard[0].s32Accept == accept0 + 1; }, 5s));
    EXPECT_TRUE(log_has("answer: qspi=2, cs=1, pe=3, true\n"));
}

TEST_F(PoolLive, SubmissionsFromManyThreadsReachThePoolWhole) {
    // The pool counts each made-up share as stale, so shares_stale rises once per submission.
    const double shares = pool().stat("shares_stale");
    const double bad = pool().stat("lines_bad");
    std::vector<std::thread> threads;
    std::atomic<int> sent{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // t goes in the high 32 bits and i in the low ones, so each of the 200 shares has
                // its own nonce.
                const SERVER_SOLUTION_S s = made_up_solution(static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i));
                sent += veko_server_submit_solution(&s, 0) == 0 ? 1 : 0;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(sent, 200);
    EXPECT_TRUE(wait_for([&] { return pool().stat("shares_stale") >= shares + 200; }, 10s));
    // Exactly 200: no submission reached the pool twice.
    EXPECT_EQ(pool().stat("shares_stale"), shares + 200);
    EXPECT_EQ(pool().stat("lines_bad"), bad) << "two messages were mixed on the socket";
}

TEST_F(PoolLive, PeerCloseLeadsToANewLogin) {
    const double logins = pool().stat("logins");
    // The pool closes the connection. The client must reconnect (cond 1), log in once, get back to
    // status 1 and take a new push.
    post("/close", "");
    ASSERT_TRUE(logins_reach(logins + 1));
    EXPECT_TRUE(log_has("########### reconnect cond 1 \n"));
    EXPECT_TRUE(wait_for([] { return g_stAxiPriv.s32PoolStatus == 1; }));
    const size_t before = dag_double::count();
    post("/push", "");
    EXPECT_TRUE(dag_double::wait_beyond(before, 5s));
    EXPECT_EQ(pool().stat("logins_repeated"), 0);
}

// Slow cases, each on a board of its own.

using PoolSilence = PoolLive;

TEST_F(PoolSilence, KeepAliveHoldsAPoolThatOnlyAnswers) {
    const double logins = pool().stat("logins");
    const size_t packages = dag_double::count();
    // 36 s is longer than the 30 s the client waits before leaving a silent pool, and spans three
    // 10 s keep-alives. The pool answers each request with the same package, so nothing new is
    // handed on.
    std::this_thread::sleep_for(36s);
    EXPECT_EQ(pool().stat("logins"), logins);
    EXPECT_FALSE(log_has("########### reconnect cond 2 \n"));
    EXPECT_TRUE(log_has("pool silent for 10 s, ask for work\n", 3));
    EXPECT_EQ(dag_double::count(), packages) << "a repeated package restarted the job";
}

// The time of a log entry ("YYYY-MM-DD hh:mm:ss.mmm [L] text") in seconds since the epoch, so
// that differences hold across midnight; -1 when the entry has no time.
double entry_seconds(const std::string& entry) {
    std::tm t{};
    double sec = 0;
    // %lf takes the seconds with their milliseconds, e.g. 05.250 gives 5.25.
    if (std::sscanf(entry.c_str(), "%d-%d-%d %d:%d:%lf", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &sec) != 6) {
        return -1;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_sec = static_cast<int>(sec);
    // -1 lets mktime decide on daylight saving time.
    t.tm_isdst = -1;
    // mktime handles whole seconds only, so the fraction, here 0.25, is added back.
    return static_cast<double>(std::mktime(&t)) + (sec - t.tm_sec);
}

// A wait measured between two log entries: never shorter than it should be (less a
// millisecond of the entries' rounding), and later by no more than a busy machine may hold
// veko's timer thread off.
void expect_wait(double from, double to, double seconds, const char* what) {
    ASSERT_GE(from, 0) << what;
    ASSERT_GE(to, 0) << what;
    EXPECT_GE(to - from, seconds - 0.002) << what;
    EXPECT_LE(to - from, seconds + 3.0) << what;
}

// The start of the log entry that holds position pos of text.
std::string entry_at(const std::string& text, size_t pos) {
    if (pos == std::string::npos) {
        return "";
    }
    // Entries start with the year after a line end; a match in the first entry has none and starts
    // at 0. 64 characters cover the time stamp.
    const size_t start = text.rfind("\n20", pos);
    return text.substr(start == std::string::npos ? 0 : start + 1, 64);
}

// The log entry that holds what, or the last entry before it that holds before.
std::string log_entry(const std::string& what, const std::string& before = "") {
    const std::string text = log_text();
    size_t pos = text.find(what);
    if (pos != std::string::npos && !before.empty()) {
        // The last entry holding before that comes ahead of what.
        pos = text.rfind(before, pos);
    }
    return entry_at(text, pos);
}

TEST_F(PoolSilence, APoolThatSaysNothingIsLeftAfter30s) {
    const double logins = pool().stat("logins");
    // The silent pool stops sending anything, answers included.
    post("/config", R"({"silent":true})");
    ASSERT_TRUE(wait_for([] { return log_has("########### reconnect cond 2 \n"); }, 45s));
    // 30 s after the last input, with one unanswered request for work on the way.
    const double lastInput = entry_seconds(log_entry("reconnect cond 2", "tcp read: ["));
    expect_wait(lastInput, entry_seconds(log_entry("reconnect cond 2")), 30.0, "reconnect");
    // The keep-alive request for work comes 10 s after the last input.
    const double keepAlive = entry_seconds(log_entry("reconnect cond 2", "pool silent for 10 s, ask for work\n"));
    expect_wait(lastInput, keepAlive, 10.0, "request for work");
    EXPECT_TRUE(logins_reach(logins + 1));
}

using PoolAnswerTimer = PoolLive;

TEST_F(PoolAnswerTimer, NoAnswerWithin30sReconnectsAndAnAnswerStopsTheTimer) {
    const double logins = pool().stat("logins");
    // The pool now leaves shares unanswered, so the answer timer runs out.
    post("/config", R"({"answer":"none"})");
    SERVER_SOLUTION_S s = made_up_solution(1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(veko_server_submit_solution(&s, 0), 0);
    ASSERT_TRUE(wait_for([] { return log_has("send to server timeout, reconnect\n"); }, 40s));
    // The timer ran for about 30 s; 29 s leaves a second for measuring from this thread.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
    ASSERT_TRUE(logins_reach(logins + 1));

    post("/config", R"({"answer":"true"})");
    s = made_up_solution(2);
    ASSERT_EQ(veko_server_submit_solution(&s, 0), 0);
    // 33 s is longer than the timer, so a second timeout would show if the answer had not stopped
    // it.
    std::this_thread::sleep_for(33s);
    EXPECT_EQ(count_of(log_text(), "send to server timeout, reconnect\n"), 1u);
    EXPECT_EQ(pool().stat("logins"), logins + 1);
}

using PoolReconnect = PoolLive;

TEST_F(PoolReconnect, DnsFailureRetriesEvery5sAndWaitingReconnectsLogInOnce) {
    const double logins = pool().stat("logins");
    const double connections = pool().stat("connections");
    // A .invalid name never resolves.
    set_pool("no-such-pool.invalid", pool().port());
    // Four reconnect requests at once: the first one resolves in vain, the others wait for it.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each call blocks until a connection is made.
        threads.emplace_back([] { veko_server_reconnect(0); });
    }
    ASSERT_TRUE(wait_for([] { return log_has("connect server failed parse dns failed\n"); }));
    // While failing, the status is 2 and the red LED mode is 3.
    EXPECT_EQ(g_stAxiPriv.s32PoolStatus, 2);
    EXPECT_EQ(g_stAxiPriv.s32RedLedMode, 3);
    ASSERT_TRUE(wait_for([] { return log_has("connect server failed parse dns failed\n", 2); }));
    // Measured between veko's own entries, not when this thread noticed them.
    const std::string text = log_text();
    const size_t first = text.find("connect server failed parse dns failed\n");
    const size_t second = text.find("connect server failed parse dns failed\n", first + 1);
    expect_wait(entry_seconds(entry_at(text, first)), entry_seconds(entry_at(text, second)), 5.0, "DNS retry");

    // With the address restored, the first reconnect succeeds and the waiting threads return.
    set_pool("127.0.0.1", pool().port());
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(g_stAxiPriv.s32PoolStatus, 1);
    EXPECT_EQ(g_stAxiPriv.s32RedLedMode, 1);
    ASSERT_TRUE(logins_reach(logins + 1));
    // A second later there is still one login: the waiting calls did not connect again.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(pool().stat("logins"), logins + 1);
    EXPECT_EQ(pool().stat("connections"), connections + 1);
    EXPECT_EQ(count_of(log_text(), "connect server success\n"), 2u);  // the first connection and this one
    EXPECT_FALSE(log_has("########### reconnect cond 3 \n", 2)) << "the receive thread reconnected as well";
}

TEST_F(PoolReconnect, ARefusedConnectionIsRetriedUntilThePoolListens) {
    set_pool("127.0.0.1", 1);  // nothing listens there
    std::thread reconnect([] { veko_server_reconnect(0); });
    // try_num starts at 0, so this is the second failed attempt.
    ASSERT_TRUE(wait_for([] { return log_has("connect server failed try_num=1\n"); }, 12s));
    EXPECT_TRUE(log_has("connect server failed try_num=0\n"));
    EXPECT_EQ(g_stAxiPriv.s32PoolStatus, 2);
    set_pool("127.0.0.1", pool().port());
    reconnect.join();
    EXPECT_EQ(g_stAxiPriv.s32PoolStatus, 1);
}

// With the DAG from the management host the receive thread waits at the gate until the
// management channel opens it; the answer timer armed by that channel makes the connection.
TEST(PoolGate, ManagementModeHoldsTheReceiveThreadUntilTheGateOpens) {
    log_reset();
    TestPool pool({"--push-interval", "0", "--answer", "true", "--epoch", "1"});
    ASSERT_TRUE(pool.ok());
    set_pool("127.0.0.1", pool.port());
    // 0 puts the client in management mode, where the receive thread waits at the gate.
    g_stCfgParam.enablePlDag = 0;
    ASSERT_EQ(veko_server_init(), 0);
    // After 1.5 s there is still no connection: the thread is held.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pool.stat("connections"), 0);

    // Arming the answer timer with 1 makes the connection, and the login follows.
    ASSERT_EQ(veko_server_modify_reconnect_timer(1), 0);
    ASSERT_TRUE(wait_for([&] { return pool.stat("logins") == 1; }, 5s));
    std::this_thread::sleep_for(500ms);
    // The login answer waits unread behind the gate, so no package arrives.
    EXPECT_EQ(dag_double::count(), 0u) << "the login answer was read behind the closed gate";

    // Opening the gate lets the receive thread read, and work is handed on over the same
    // connection.
    veko_server_gate_open();
    EXPECT_TRUE(wait_for([] { return dag_double::count() >= 1; }, 5s));
    EXPECT_EQ(pool.stat("logins"), 1);
    EXPECT_EQ(pool.stat("connections"), 1);
}

}  // namespace

// Ends without running static destructors: the client's threads run to the end.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // _exit does not flush stdio, so the test report is flushed here first.
    std::fflush(stdout);
    _exit(rc);
}
