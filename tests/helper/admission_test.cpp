// Connection admission through the real helper server: slow and silent
// sockets and trickling bodies give way to new clients, a client that sends
// its request at a local client's pace is never cut off for another, a head
// or body that trickles in is ended by the minimum rate, the gates answer on
// the head, and the bodies in flight share one budget of the bytes they
// received. Every case waits for what the server does (an answer, a closed
// socket, a hook entered, an intake step), never for time to pass.
#include <condition_variable>
#include <mutex>

#include "server_fixture.h"

namespace vv::helper::testing {
namespace {

// A session-repair integration that holds every call until released, so a
// request can be kept in the middle of its route (its head long complete).
class HeldRepair {
public:
    std::shared_ptr<const SessionRepairHook> hook() {
        return std::make_shared<const SessionRepairHook>([this](const std::string&, const Json&) -> Result<Json> {
            std::unique_lock lock(m_);
            ++entered_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
            return Json{{"status", "ok"}, {"pad", std::string(answer_pad, 'p')}};
        });
    }
    void wait_entered(int n) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return entered_ >= n; });
    }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    // Holds the calls to come again.
    void rearm() {
        std::lock_guard lock(m_);
        released_ = false;
    }
    // Bytes added to each answer (one that cannot fit in the sockets' buffers
    // is still being written when its client goes).
    std::size_t answer_pad = 0;

private:
    std::mutex m_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool released_ = false;
};

class Admission : public ServerFixture {
protected:
    // Starts the server with the session-repair integration that holds its calls.
    void start_holding(ServerLimits limits) {
        HelperContext ctx;
        ctx.session_repair = repair_.hook();
        start(ctx, limits);
    }
    // A session-repair request with this body, held in its route once read.
    std::string repair_request(const std::string& body) {
        return "POST /session-repair/run HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    void trickling_bodies_and_a_newcomer(std::chrono::milliseconds grace, bool newcomer_served);
    HeldRepair repair_;
};

// A diagnostics line of exactly `size` bytes.
std::string diagnostics_of_size(std::size_t size) {
    std::string start = R"({"event":"x","pad":")", end = R"("})";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST_F(Admission, SlowHeadsGiveWayToANewClient) {
    ServerLimits limits;
    limits.max_connections = 2;
    start({}, limits);
    // Two sockets hold every slot with heads they never finish.
    RawClient oldest(port_), second(port_);
    ASSERT_TRUE(oldest.send("GET /network-quality/snapshot HTTP/1.1\r\nHo"));
    ASSERT_TRUE(second.send("GET /network-quality/snapshot HTTP/1.1\r\nHo"));
    // A real client is served: the oldest unfinished head makes room. (Not
    // /backend/status: it probes this very port, and its probe would be a
    // newcomer of its own.)
    EXPECT_EQ(status_line(get("/network-quality/snapshot")), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(oldest.read_all()), "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(oldest.closed());
    // The other keeps its slot and is served once it finishes.
    ASSERT_TRUE(second.send("st: " + host() + "\r\n\r\n"));
    EXPECT_EQ(status_line(second.read_all()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(events("helper.connection_failed").empty()) << "closing a slow socket is no failure";
}

TEST_F(Admission, ManySlowSocketsNeverKeepAClientOut) {
    ServerLimits limits;
    limits.max_connections = 4;
    start({}, limits);
    // More slow sockets than slots, each opened after the last: every new one
    // pushes the oldest out, and a client after them is still served.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 12; ++i) {
        slow.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(slow.back()->send("P"));
    }
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(status_line(get("/network-quality/snapshot")), "HTTP/1.1 200 OK") << round;
}

TEST_F(Admission, CompleteHeadsAreNeverCutOff) {
    ServerLimits limits;
    limits.max_connections = 2;
    start_holding(limits);
    RawClient a(port_), b(port_);
    ASSERT_TRUE(a.send(repair_request("{}")));
    ASSERT_TRUE(b.send(repair_request("{}")));
    repair_.wait_entered(2);
    // Both slots hold requests being served: a newcomer is turned away.
    RawClient c(port_);
    EXPECT_EQ(c.read_all(), kBusyAnswer);
    repair_.release();
    EXPECT_EQ(status_line(a.read_all()), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(b.read_all()), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(get("/backend/status")), "HTTP/1.1 200 OK");
}

TEST_F(Admission, TricklingHeadsAndBodiesAreEndedByTheMinimumRate) {
    ServerLimits limits;
    // The total limits are far away: only the rate can end these requests.
    limits.head_timeout = 600s;
    limits.body_idle_timeout = 600s;
    limits.min_rate_grace = 100ms;
    limits.min_rate_bytes_per_s = 1000;
    start({}, limits);
    RawClient head(port_);
    ASSERT_TRUE(head.send("GET /backend/status HTTP/1.1\r\n"));
    auto answer = head.read_all(30s);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 408 Request Timeout");
    EXPECT_NE(answer.find("本地代理读取请求超时。"), std::string::npos);

    RawClient body(port_);
    ASSERT_TRUE(body.send("POST /diagnostics/log HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 60000\r\n\r\n{\"a\":"));
    EXPECT_EQ(status_line(body.read_all(30s)), "HTTP/1.1 408 Request Timeout");
    // A client that sends its request at once is not touched.
    EXPECT_EQ(status_line(post("/diagnostics/log", R"({"event":"x"})")), "HTTP/1.1 200 OK");
}

TEST_F(Admission, ABodyThatFindsNoRoomInTheBudgetIsToldToComeBack) {
    ServerLimits limits;
    limits.bodies_in_flight = 100;
    limits.body_budget_wait = 0ms;
    start_holding(limits);
    // 70 of the 100 bytes stay in flight while the repair holds its request.
    RawClient a(port_);
    ASSERT_TRUE(a.send(repair_request(diagnostics_of_size(70))));
    repair_.wait_entered(1);
    auto busy = post("/diagnostics/log", diagnostics_of_size(50));
    EXPECT_EQ(status_line(busy), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(busy.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busy;
    auto error = Json::parse(body_of(busy), nullptr, false);
    EXPECT_EQ(error["error"]["code"], "server_busy") << busy;
    EXPECT_EQ(error["error"]["message"], "本地代理正忙，请稍后重试。");
    // What fits is served beside it, and a request without a body needs no room.
    EXPECT_EQ(status_line(post("/diagnostics/log", diagnostics_of_size(30))), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(get("/network-quality/snapshot")), "HTTP/1.1 200 OK");
    repair_.release();
    EXPECT_EQ(status_line(a.read_all()), "HTTP/1.1 200 OK");
}

TEST_F(Admission, ABodyWaitsForRoomThatComesBack) {
    ServerLimits limits;
    limits.bodies_in_flight = 100;
    limits.body_budget_wait = 600s;  // far longer than the test: only a return can let it in
    start_holding(limits);
    RawClient a(port_);
    ASSERT_TRUE(a.send(repair_request(diagnostics_of_size(70))));
    repair_.wait_entered(1);
    RawClient b(port_);
    const std::string waiting = diagnostics_of_size(50);
    ASSERT_TRUE(b.send("POST /diagnostics/log HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 50\r\n\r\n" + waiting));
    // The room comes back only once the body is waiting for it.
    wait_intake(IntakeStep::BodyWaitsForRoom, 1);
    repair_.release();
    EXPECT_EQ(status_line(a.read_all()), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(b.read_all(30s)), "HTTP/1.1 200 OK");
}

// The head of a diagnostics request declaring `length` body bytes.
std::string diagnostics_head(const std::string& host, std::size_t length) {
    return "POST /diagnostics/log HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

TEST_F(Admission, ADeclaredLengthAloneHoldsNoRoom) {
    ServerLimits limits;
    limits.bodies_in_flight = 1000;
    limits.body_budget_wait = 600s;  // far longer than the test: a request let in has found room
    start({}, limits);
    // Two sockets declare nearly all of the budget each and send nothing more.
    RawClient a(port_), b(port_);
    ASSERT_TRUE(a.send(diagnostics_head(host(), 900)));
    ASSERT_TRUE(b.send(diagnostics_head(host(), 900)));
    wait_intake(IntakeStep::HeadPassed, 2);
    // A real request finds all of the room they did not fill.
    EXPECT_EQ(status_line(post("/diagnostics/log", diagnostics_of_size(800))), "HTTP/1.1 200 OK");
    // The declarers are still served once they send.
    ASSERT_TRUE(a.send(diagnostics_of_size(900)));
    EXPECT_EQ(status_line(a.read_all(30s)), "HTTP/1.1 200 OK");
}

TEST_F(Admission, BodiesThatTogetherOverfillTheBudgetNeverWaitForEachOther) {
    ServerLimits limits;
    limits.bodies_in_flight = 1000;
    limits.body_budget_wait = 600s;  // far longer than the test: only a finished body can make room
    start({}, limits);
    // Each declares 600 and sends 500 first: charging both halves would leave
    // each waiting for room the other holds. Whatever the order the server
    // reads them in, one is let on to its end and the other follows.
    const std::string body = diagnostics_of_size(600);
    RawClient a(port_), b(port_);
    ASSERT_TRUE(a.send(diagnostics_head(host(), 600) + body.substr(0, 500)));
    ASSERT_TRUE(b.send(diagnostics_head(host(), 600) + body.substr(0, 500)));
    ASSERT_TRUE(a.send(body.substr(500)));
    ASSERT_TRUE(b.send(body.substr(500)));
    EXPECT_EQ(status_line(a.read_all(30s)), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(b.read_all(30s)), "HTTP/1.1 200 OK");
}

// Two slots held by complete heads whose bodies trickle, then a newcomer:
// served in place of the older trickler when the bodies are behind the
// progress rate, turned away while they are within their grace.
void Admission::trickling_bodies_and_a_newcomer(std::chrono::milliseconds grace, bool newcomer_served) {
    ServerLimits limits;
    limits.max_connections = 2;
    limits.body_progress_grace = grace;
    limits.body_progress_bytes_per_s = 1u << 30;
    start({}, limits);
    RawClient a(port_), b(port_);
    const std::string body = diagnostics_of_size(60000);
    ASSERT_TRUE(a.send(diagnostics_head(host(), body.size()) + body.substr(0, 10)));
    ASSERT_TRUE(b.send(diagnostics_head(host(), body.size()) + body.substr(0, 10)));
    wait_intake(IntakeStep::HeadPassed, 2);
    auto newcomer = get("/network-quality/snapshot");
    if (newcomer_served) {
        EXPECT_EQ(status_line(newcomer), "HTTP/1.1 200 OK");
        // The older trickler made room, told it took too long.
        EXPECT_EQ(status_line(a.read_all()), "HTTP/1.1 408 Request Timeout");
        EXPECT_TRUE(a.closed());
    } else {
        EXPECT_EQ(newcomer, kBusyAnswer);
        ASSERT_TRUE(a.send(body.substr(10)));
        EXPECT_EQ(status_line(a.read_all(30s)), "HTTP/1.1 200 OK");
    }
    ASSERT_TRUE(b.send(body.substr(10)));
    EXPECT_EQ(status_line(b.read_all(30s)), "HTTP/1.1 200 OK");
}

TEST_F(Admission, CompleteHeadsWithBodiesBehindTheRateGiveWay) { trickling_bodies_and_a_newcomer(0ms, true); }

TEST_F(Admission, BodiesWithinTheirGraceKeepTheirSlots) { trickling_bodies_and_a_newcomer(600s, false); }

TEST_F(Admission, ABodyThatStoppedGivesItsRoomToOneThatComes) {
    ServerLimits limits;
    limits.bodies_in_flight = 1000;
    limits.body_budget_wait = 600s;  // far longer than the test: only a shed body can make room
    limits.body_idle_timeout = 600s;
    limits.min_rate_grace = 600s;
    // Any pause is behind the rate: what a body sent before earns it nothing.
    limits.body_progress_grace = 0ms;
    limits.body_progress_bytes_per_s = 1u << 30;
    start({}, limits);
    // Almost all of a body at once, then nothing.
    RawClient holder(port_);
    const std::string held = diagnostics_of_size(990);
    ASSERT_TRUE(holder.send(diagnostics_head(host(), held.size()) + held.substr(0, 900)));
    wait_intake(IntakeStep::HeadPassed, 1);
    // A body that finds no room sheds the one that stopped, and is served.
    EXPECT_EQ(status_line(post("/diagnostics/log", diagnostics_of_size(800))), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(holder.read_all(30s)), "HTTP/1.1 408 Request Timeout");
}

TEST_F(Admission, AtTheCapCreditIsNotCumulative) {
    ServerLimits limits;
    limits.max_connections = 1;
    limits.body_idle_timeout = 600s;
    limits.min_rate_grace = 600s;
    // 60,000 bytes at once would earn ten minutes at this rate counted since the
    // start; judged over the last 2 ms they earn nothing once they stop.
    limits.body_progress_grace = 0ms;
    limits.body_progress_bytes_per_s = 100;
    limits.body_progress_window = 2ms;
    start({}, limits);
    RawClient holder(port_);
    const std::string body = diagnostics_of_size(60010);
    ASSERT_TRUE(holder.send(diagnostics_head(host(), body.size()) + body.substr(0, 60000)));
    wait_intake(IntakeStep::HeadPassed, 1);
    // A newcomer is turned away while the holder's last bytes are recent, and
    // served once they are not: asked until then, and until the holder has
    // its answer. (A holder whose bytes were still being read when it was
    // chosen keeps its connection, and its slot counts again: a later
    // newcomer sheds it once it has stopped.)
    std::string answer;
    auto holder_answered = [&holder] {
        pollfd p{holder.fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    for (int i = 0; i < 100000 && !(status_line(answer) == "HTTP/1.1 200 OK" && holder_answered()); ++i) {
        answer = get("/network-quality/snapshot");
        ASSERT_TRUE(answer == kBusyAnswer || status_line(answer) == "HTTP/1.1 200 OK") << answer;
    }
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(holder.read_all(30s)), "HTTP/1.1 408 Request Timeout");
}

TEST_F(Admission, TheGatesAnswerBeforeAnyBodyIsRead) {
    ServerLimits limits;
    limits.bodies_in_flight = 100;
    limits.body_budget_wait = 0ms;
    start({}, limits);
    // A foreign page's upload of 200 MiB: refused on its head at once, its
    // body never awaited and no room taken for it.
    // The Claude routes' own Host rule (this port's address exactly) is a
    // gate of the head too.
    const std::string with_host = "Host: " + host() + "\r\n";
    const struct {
        const char* path;
        std::string headers;
    } cases[] = {
        {"/v1/responses", with_host + "Origin: http://evil.test\r\n"},
        {"/v1/responses", with_host + "Sec-Fetch-Site: cross-site\r\n"},
        {"/v1/messages", "Host: 127.0.0.1\r\n"},
        {"/v1/messages", "Host: localhost:1\r\n"},
        {"/v1/messages", with_host + "Origin: app://-\r\n"},
    };
    for (const auto& c : cases) {
        RawClient upload(port_);
        ASSERT_TRUE(upload.send(std::string("POST ") + c.path + " HTTP/1.1\r\n" + c.headers +
                                "Content-Type: text/plain\r\nContent-Length: 1048576\r\n\r\n{\"model\":"));
        EXPECT_EQ(upload.read_all(30s), kForbiddenAnswer) << c.path << " " << c.headers;
        EXPECT_TRUE(upload.closed()) << c.headers;
    }
    // A page's GET of a Claude route says where it comes from.
    EXPECT_EQ(get("/claude/connection", "Sec-Fetch-Site: cross-site\r\n"), kForbiddenAnswer);
    EXPECT_EQ(status_line(post("/diagnostics/log", diagnostics_of_size(90))), "HTTP/1.1 200 OK");
    EXPECT_EQ(wait_events("helper.request_forbidden", std::size(cases) + 1).size(), std::size(cases) + 1);
}

TEST_F(Admission, AClientGoneBeforeItsAnswerLeavesTheHelperUp) {
    start_holding({});
    // An answer larger than the sockets take: its write must meet the reset.
    repair_.answer_pad = 8u << 20;
    for (int round = 1; round <= 3; ++round) {
        {
            RawClient gone(port_);
            ASSERT_TRUE(gone.send(repair_request("{}")));
            repair_.wait_entered(round);
            // Closed at once with a reset, before any byte of the answer.
            linger reset{1, 0};
            ASSERT_EQ(::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        }
        repair_.release();
        // The failed write is logged once the connection has ended, and the
        // helper goes on serving.
        EXPECT_EQ(wait_events("helper.connection_failed", round, 60s).size(), std::size_t(round)) << round;
        EXPECT_EQ(status_line(get("/network-quality/snapshot")), "HTTP/1.1 200 OK") << round;
        repair_.rearm();
    }
}

}  // namespace
}  // namespace vv::helper::testing
