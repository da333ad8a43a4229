// The model client over real HTTP against the scripted chat-completions server.
#include <droidlens/errors.hpp>
#include <droidlens/modelwire.hpp>

#include "fakes/chat_server.hpp"
#include <droidlens/cancel.hpp>
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cmath>
#include <limits>
#include <thread>

namespace stdfs = std::filesystem;
using droidlens::Json;
using droidlens::ModelConfig;
using droidlens::ModelServiceError;
using droidlens::Modelwire;

namespace {

const std::string kKey = "sk-DLTEST-7f3a9c1e5b";

const Json kMessages = Json::array({{{"role", "user"},
                                     {"content", Json::array({{{"type", "text"}, {"text", "find the OK button"}}})}}});

// Records what chat() hands on after its checks, without any network.
class RecordingModel : public droidlens::ChatModel {
public:
    Json last;

protected:
    Json send_chat(const Json& m, const Json& t, const Json& c, const Json& temp, const Json& max) override {
        last = {m, t, c, temp, max};
        return Json::object();
    }
};

// A local port on which nothing listens: bound but not listening, so connections are
// refused and no other test can take the port while the socket is held.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot bind a local port");
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class ModelwireTest : public ::testing::Test {
protected:
    fakes::FakeChatServer server;

    ModelConfig config() {
        ModelConfig c;
        c.base_url = server.base_url();
        c.api_key = kKey;
        c.model = "vision-model";
        c.temperature = 0.25;
        c.max_tokens = 321;
        c.timeout = 5;
        c.connect_timeout = 2;
        c.max_retries = 0;
        return c;
    }

    std::string endpoint() const { return server.base_url() + "/chat/completions"; }

    // The failure message of a call that must fail with ModelServiceError.
    static std::string failure(Modelwire& llm) {
        try {
            llm.chat(kMessages);
        } catch (const ModelServiceError& e) {
            return e.what();
        }
        ADD_FAILURE() << "expected ModelServiceError";
        return "";
    }
};

TEST_F(ModelwireTest, SendsSixParametersInOrderAndReturnsTheReplyUnchanged) {
    Modelwire llm(config());
    auto reply = fakes::text_reply("OK");
    server.enqueue(reply);
    Json result = llm.chat(kMessages);
    EXPECT_EQ(result, Json::parse(reply.body));

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kKey);
    ASSERT_TRUE(reqs[0].json);
    const Json& body = *reqs[0].json;
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "tools", "tool_choice", "temperature", "max_tokens"}));
    EXPECT_EQ(body["model"], "vision-model");
    EXPECT_EQ(body["messages"], kMessages);
    EXPECT_TRUE(body["tools"].is_null());
    EXPECT_TRUE(body["tool_choice"].is_null());
    EXPECT_TRUE(body["temperature"].is_number_float());
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.25);
    EXPECT_EQ(body["max_tokens"], 321);
}

TEST_F(ModelwireTest, ExplicitValuesWinAndConfigurationIsReadOnEveryCall) {
    Json tools = Json::array({{{"type", "function"}, {"function", {{"name", "return_target"}}}}});
    Json choice = {{"type", "function"}, {"function", {{"name", "return_target"}}}};
    ModelConfig c = config();
    c.base_url += "/";  // one trailing slash is dropped
    Modelwire llm(c);
    for (int i = 0; i < 3; ++i) server.enqueue(fakes::tool_call_reply("return_target", "{}"));

    llm.chat(kMessages, tools, choice, 0, 12.9);
    llm.chat(kMessages, nullptr, nullptr, 1);
    llm.settings().model = "other-model";
    llm.settings().temperature = 0.7;
    llm.settings().max_tokens = 50;
    llm.chat(kMessages);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    // 0 is sent as given (not replaced by the configured value) and as a decimal.
    EXPECT_NE(reqs[0].body.find("\"temperature\":0.0,"), std::string::npos) << reqs[0].body;
    EXPECT_EQ((*reqs[0].json)["tools"], tools);
    EXPECT_EQ((*reqs[0].json)["tool_choice"], choice);
    EXPECT_EQ((*reqs[0].json)["max_tokens"], 12);
    EXPECT_NE(reqs[1].body.find("\"temperature\":1.0,"), std::string::npos) << reqs[1].body;
    EXPECT_EQ((*reqs[1].json)["max_tokens"], 321);
    EXPECT_EQ((*reqs[2].json)["model"], "other-model");
    EXPECT_DOUBLE_EQ((*reqs[2].json)["temperature"].get<double>(), 0.7);
    EXPECT_EQ((*reqs[2].json)["max_tokens"], 50);
}

TEST_F(ModelwireTest, NoAuthorizationHeaderWithoutKey) {
    ModelConfig c = config();
    c.api_key.clear();
    Modelwire llm(c);
    server.enqueue(fakes::text_reply("hi"));
    llm.chat(kMessages);
    EXPECT_FALSE(server.requests().at(0).header("authorization"));
}

TEST(ChatArguments, TypeErrorsAndNumericConversions) {
    RecordingModel m;
    using droidlens::TypeError;
    EXPECT_THROW_MSG(m.chat(Json::object()), TypeError,
                     "Argument 'messages' has incorrect type (expected list, got dict)");
    EXPECT_THROW_MSG(m.chat(kMessages, "tools"), TypeError,
                     "Argument 'tools' has incorrect type (expected list, got str)");
    EXPECT_THROW_MSG(m.chat(kMessages, nullptr, Json::array()), TypeError,
                     "Argument 'tool_choice' has incorrect type (expected dict, got list)");
    EXPECT_THROW_MSG(m.chat(kMessages, nullptr, nullptr, "0.1"), TypeError,
                     "Argument 'temperature' has incorrect type (expected float, got str)");
    EXPECT_THROW_MSG(m.chat(kMessages, nullptr, nullptr, nullptr, Json::array()), TypeError,
                     "Argument 'max_tokens' has incorrect type (expected int, got list)");
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW_MSG(m.chat(kMessages, nullptr, nullptr, nullptr, nan), droidlens::ConversionError,
                     "cannot convert float NaN to integer");
    EXPECT_THROW_MSG(m.chat(kMessages, nullptr, nullptr, nullptr, -inf), droidlens::ConversionError,
                     "cannot convert float infinity to integer");
    EXPECT_THROW(m.chat(kMessages, nullptr, nullptr, nan), droidlens::ValueError);
    EXPECT_TRUE(m.last.is_null()) << "nothing may be sent after a failed check";

    m.chat(kMessages, nullptr, nullptr, true, -7.9);
    EXPECT_TRUE(m.last[3].is_number_float());
    EXPECT_EQ(m.last[3], 1.0);
    EXPECT_EQ(m.last[4], -7);
    m.chat(kMessages, nullptr, nullptr, 2, false);
    EXPECT_EQ(m.last[3], 2.0);
    EXPECT_EQ(m.last[4], 0);
}

TEST_F(ModelwireTest, ArgumentAndConfigurationErrorsSendNothing) {
    Modelwire llm(config());
    EXPECT_THROW(llm.chat(Json("hello")), droidlens::TypeError);
    EXPECT_THROW(llm.chat(kMessages, Json::object()), droidlens::TypeError);
    llm.settings().model.clear();
    EXPECT_THROW_MSG(llm.chat(kMessages), droidlens::ValueError,
                     "No model configured: set --model or DROIDLENS_MODEL");
    llm.settings().base_url.clear();
    EXPECT_THROW_MSG(llm.chat(kMessages), droidlens::ValueError,
                     "No model service configured: set --base-url or DROIDLENS_BASE_URL (or OPENAI_BASE_URL)");
    // A budget of no time would mean "no limit" to the transfer: refused when built.
    for (const double timeout : {0.0, -1.0, std::nan("")}) {
        ModelConfig c = config();
        c.timeout = timeout;
        EXPECT_THROW_MSG(Modelwire{c}, droidlens::UsageError, "Invalid timeout: must be a number of seconds > 0");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelwireTest, HttpErrorsNameStatusAndServiceMessage) {
    ModelConfig c = config();
    c.max_retries = 2;
    Modelwire llm(c);
    server.enqueue(fakes::error_reply(400, "Invalid image URL"));
    EXPECT_EQ(failure(llm), "Model service returned HTTP 400: Invalid image URL");
    EXPECT_EQ(server.requests().size(), 1u) << "a 400 is never retried";

    server.enqueue(fakes::raw_reply(404, "  <html>Not Found</html>\n", "text/html"));
    EXPECT_EQ(failure(llm), "Model service returned HTTP 404: <html>Not Found</html>");

    server.enqueue(fakes::raw_reply(401, std::string(1000, 'x')));
    EXPECT_EQ(failure(llm), "Model service returned HTTP 401: " + std::string(300, 'x') + "...");

    llm.settings().max_retries = 0;
    server.enqueue(fakes::error_reply(500, "The server had an error"));
    EXPECT_EQ(failure(llm), "Model service returned HTTP 500: The server had an error");

    // With nothing scripted the fake itself answers 500.
    EXPECT_EQ(failure(llm), "Model service returned HTTP 500: fake chat server: no scripted reply left");
}

TEST_F(ModelwireTest, TransientFailuresAreRetried) {
    ModelConfig c = config();
    c.max_retries = 4;
    Modelwire llm(c);  // a fresh client: the dropped request is on a new connection
    fakes::ScriptedReply dropped;
    dropped.close_connection = true;  // no Retry-After possible: exponential backoff
    auto rate_limited = fakes::error_reply(429, "Rate limit reached");
    rate_limited.headers["Retry-After"] = "0";
    auto overloaded = fakes::error_reply(503, "overloaded");
    overloaded.headers["Retry-After"] = "Wed, 21 Oct 2015 07:28:00 GMT";  // a date in the past: no wait
    auto bad_gateway = fakes::raw_reply(502, "bad gateway");
    bad_gateway.headers["Retry-After"] = "0";
    for (const auto& r : {dropped, rate_limited, overloaded, bad_gateway}) server.enqueue(r);
    server.enqueue(fakes::text_reply("done"));
    EXPECT_EQ(llm.chat(kMessages)["choices"][0]["message"]["content"], "done");
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(server.pending(), 0u);

    llm.settings().max_retries = 1;
    server.enqueue(rate_limited);
    server.enqueue(rate_limited);
    EXPECT_EQ(failure(llm), "Model service returned HTTP 429: Rate limit reached (after 2 attempts)");
    EXPECT_EQ(server.requests().size(), 7u);
}

TEST_F(ModelwireTest, SlowReplyTimesOut) {
    ModelConfig c = config();
    c.timeout = 0.3;
    Modelwire llm(c);
    fakes::ScriptedReply slow = fakes::text_reply("late");
    slow.delay_ms = 5000;
    server.enqueue(slow);
    EXPECT_EQ(failure(llm), "Model service did not answer within 0.3 seconds (POST " + endpoint() + ")");
}

TEST_F(ModelwireTest, MalformedSuccessRepliesAreErrorsButEmptyChoicesAreNot) {
    Modelwire llm(config());
    server.enqueue(fakes::raw_reply(200, "<html>gateway login</html>", "text/html"));
    EXPECT_EQ(failure(llm), "Model service returned a reply that is not JSON: <html>gateway login</html>");
    server.enqueue(fakes::raw_reply(200, "[1, 2]", "application/json"));
    EXPECT_EQ(failure(llm), "Model service returned a reply that is not a JSON object: [1, 2]");
    server.enqueue(fakes::json_reply({{"error", {{"message", "upstream model unavailable"}}}}));
    EXPECT_EQ(failure(llm), "Model service returned an error: upstream model unavailable");

    auto empty = fakes::empty_choices_reply();
    server.enqueue(empty);
    Json result = llm.chat(kMessages);
    EXPECT_EQ(result, Json::parse(empty.body));
    EXPECT_TRUE(result["choices"].empty());
}

TEST_F(ModelwireTest, ConnectionRefused) {
    RefusingPort closed;
    ModelConfig c = config();
    c.base_url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/v1";
    Modelwire llm(c);
    std::string prefix = "Cannot reach model service at " + c.base_url + "/chat/completions: ";
    EXPECT_EQ(failure(llm).rfind(prefix, 0), 0u) << failure(llm);
}

TEST_F(ModelwireTest, ApiKeyNeverAppearsInErrors) {
    RefusingPort closed;
    ModelConfig c = config();
    Modelwire llm(c);
    std::vector<std::string> messages;
    server.enqueue(fakes::error_reply(401, "Incorrect API key provided: " + kKey));
    messages.push_back(failure(llm));
    server.enqueue(fakes::raw_reply(200, "echo " + kKey));
    messages.push_back(failure(llm));
    // The key as part of the address: the fake answers 404 naming the path.
    llm.settings().base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + kKey + "/v1";
    messages.push_back(failure(llm));
    llm.settings().base_url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/" + kKey;
    messages.push_back(failure(llm));
    llm.settings().base_url = endpoint() + "?key=" + kKey;  // still reaches the chat endpoint
    llm.settings().timeout = 0.3;
    fakes::ScriptedReply slow = fakes::text_reply("late");
    slow.delay_ms = 5000;
    server.enqueue(slow);
    messages.push_back(failure(llm));

    EXPECT_EQ(server.pending(), 0u);
    EXPECT_NE(messages.back().find("did not answer within"), std::string::npos) << messages.back();
    for (const auto& m : messages) {
        EXPECT_FALSE(m.empty());
        EXPECT_EQ(m.find(kKey), std::string::npos) << m;
    }
    EXPECT_NE(messages[0].find("Incorrect API key provided: ***"), std::string::npos) << messages[0];
}

std::string fresh_text(Modelwire& llm) {
    return llm.chat(kMessages)["choices"][0]["message"]["content"].get<std::string>();
}

// The timeout is the budget of the whole call, retries and waits included.
TEST_F(ModelwireTest, TheTimeoutBudgetsTheWholeCallAndATimedOutRequestIsNotSentAgain) {
    using Clock = std::chrono::steady_clock;
    ModelConfig c = config();
    c.timeout = 1;
    c.max_retries = 2;  // the shipped default
    Modelwire llm(c);
    fakes::ScriptedReply slow = fakes::text_reply("late");
    slow.delay_ms = 4000;
    server.enqueue(slow);
    server.enqueue(fakes::text_reply("a second, paid-for answer"));
    auto t0 = Clock::now();
    EXPECT_EQ(failure(llm), "Model service did not answer within 1 seconds (POST " + endpoint() + ")");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0);
    EXPECT_EQ(server.requests().size(), 1u) << "a request that timed out after it was sent was repeated";
    EXPECT_EQ(server.pending(), 1u);
    EXPECT_EQ(fresh_text(llm), "a second, paid-for answer");  // the queue is clean again

    // Transient failures are retried while the budget lasts.
    Modelwire fresh(config());
    fresh.settings().max_retries = 2;
    auto overloaded = fakes::error_reply(503, "overloaded");
    overloaded.headers["Retry-After"] = "0";
    server.enqueue(overloaded);
    server.enqueue(overloaded);
    server.enqueue(fakes::text_reply("done"));
    EXPECT_EQ(fresh.chat(kMessages)["choices"][0]["message"]["content"], "done");
    EXPECT_EQ(server.requests().size(), 5u);

    // A retry whose wait does not fit into what is left of the budget is not made.
    fresh.settings().timeout = 1;
    overloaded.headers["Retry-After"] = "5";
    server.enqueue(overloaded);
    server.enqueue(fakes::text_reply("never sent"));
    t0 = Clock::now();
    EXPECT_EQ(failure(fresh), "Model service returned HTTP 503: overloaded");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(server.pending(), 1u);
}

TEST_F(ModelwireTest, ACancelRequestEndsAWaitForTheModel) {
    Modelwire llm(config());
    fakes::ScriptedReply slow = fakes::text_reply("late");
    slow.delay_ms = 4000;
    server.enqueue(slow);
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        droidlens::cancel::request();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(llm.chat(kMessages), droidlens::CancelledError);
    canceller.join();
    droidlens::cancel::reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.5);
}

TEST_F(ModelwireTest, CredentialsInTheAddressNeverAppearInErrors) {
    RefusingPort closed;
    ModelConfig c = config();
    c.base_url = "http://droiduser:pa55-in-url@127.0.0.1:" + std::to_string(closed.port()) + "/v1";
    Modelwire llm(c);
    const std::string m = failure(llm);
    EXPECT_EQ(m.find("pa55-in-url"), std::string::npos) << m;
    EXPECT_EQ(m.find("droiduser"), std::string::npos) << m;
    EXPECT_NE(m.find("http://***@127.0.0.1:"), std::string::npos) << m;
}

// The standalone program: script in, "PORT n" out, one log line per request, and it
// ends when its standard input closes.
// The answer cache: a request already answered is answered from disk whatever the API
// key; a damaged entry is asked again and replaced; record always asks; replay never
// does; the size limit removes the least recently used entries first.
TEST_F(ModelwireTest, AnswerCacheHitsMissesAndLimits) {
    testsupport::TempDir cache;
    ModelConfig c = config();
    c.cache_dir = cache.str();
    Modelwire llm(c);
    const auto reply = fakes::text_reply("OK");
    server.enqueue(reply);
    EXPECT_EQ(llm.chat(kMessages), Json::parse(reply.body));
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(cache.path())) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    const std::string entry = cache.file(names[0]);
    EXPECT_EQ(testsupport::read_text(entry), reply.body);  // the response body as sent

    ModelConfig other_key = c;
    other_key.api_key = "sk-someone-else";
    Modelwire second(other_key);
    EXPECT_EQ(second.chat(kMessages), Json::parse(reply.body));
    EXPECT_EQ(server.requests().size(), 1u);

    Json changed = kMessages;
    changed[0]["content"][0]["text"] = "find the Cancel button";
    server.enqueue(fakes::text_reply("Cancel"));
    EXPECT_EQ(llm.chat(changed)["choices"][0]["message"]["content"], "Cancel");
    EXPECT_EQ(server.requests().size(), 2u);

    testsupport::write_text(entry, reply.body.substr(0, reply.body.size() / 2));
    server.enqueue(reply);
    EXPECT_EQ(llm.chat(kMessages), Json::parse(reply.body));
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(testsupport::read_text(entry), reply.body);

    llm.settings().cache_mode = "record";
    server.enqueue(fakes::text_reply("OK again"));
    EXPECT_EQ(llm.chat(kMessages)["choices"][0]["message"]["content"], "OK again");
    EXPECT_EQ(server.requests().size(), 4u);

    testsupport::TempDir empty;
    ModelConfig replay = c;
    replay.cache_dir = empty.str();
    replay.cache_mode = "replay";
    Modelwire offline(replay);
    const std::string why = failure(offline);
    EXPECT_EQ(why.rfind("No cached answer for the request to model 'vision-model' at " + endpoint() + " (entry ", 0), 0u)
        << why;
    EXPECT_NE(why.find(".json in " + empty.str() + "); cache mode replay never asks the model"), std::string::npos);
    EXPECT_EQ(why.find(kKey), std::string::npos);
    EXPECT_EQ(server.requests().size(), 4u);

    // Least recently used first: the first entry was written long ago but just read.
    const auto now = stdfs::file_time_type::clock::now();
    stdfs::last_write_time(entry, now - std::chrono::hours(3));
    llm.settings().cache_mode = "use";
    llm.chat(kMessages);
    const std::string pad(400 << 10, ' ');
    for (int i = 0; i < 3; ++i) {
        const std::string name = cache.file(std::string(63, 'a') + char('0' + i) + ".json");
        testsupport::write_text(name, pad);
        stdfs::last_write_time(name, now - std::chrono::minutes(30 - i));
    }
    llm.settings().cache_max_mb = 1;
    server.enqueue(fakes::text_reply("Help"));
    changed[0]["content"][0]["text"] = "find the Help button";
    llm.chat(changed);
    EXPECT_TRUE(stdfs::exists(entry));
    EXPECT_FALSE(stdfs::exists(cache.file(std::string(63, 'a') + "0.json")));
    EXPECT_TRUE(stdfs::exists(cache.file(std::string(63, 'a') + "1.json")));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(cache.path()), stdfs::directory_iterator()), 5);
}

// A server that refuses a named tool choice gets the request again with "required";
// the answer is kept under the request as first asked, so a process that never met
// the refusal replays it.
TEST_F(ModelwireTest, AnswerCacheKeyIgnoresANamedChoiceRefusal) {
    testsupport::TempDir cache;
    ModelConfig c = config();
    c.cache_dir = cache.str();
    server.set_style(fakes::ServerStyle::kRejectsNamedChoice);
    const Json tools = Json::parse(R"([{"type": "function", "function": {"name": "f", "parameters": {}}}])");
    const Json choice = Json::parse(R"({"type": "function", "function": {"name": "f"}})");
    server.enqueue(fakes::tool_call_reply("f", "{}"));
    Modelwire llm(c);
    const Json answer = llm.chat(kMessages, tools, choice);
    EXPECT_TRUE(llm.refused_named_tool_choice());
    c.cache_mode = "replay";
    Modelwire fresh(c);
    EXPECT_EQ(fresh.chat(kMessages, tools, choice), answer);
}

TEST(FakeChatServerProgram, ServesScriptLogsRequestsAndEndsOnEof) {
    testsupport::TempDir dir;
    Json script = Json::array({{{"status", 200}, {"body", Json::parse(fakes::text_reply("from script").body)}},
                               {{"status", 503}, {"body_text", "busy"}, {"headers", {{"Retry-After", "0"}}}}});
    testsupport::write_text(dir.file("script.json"), script.dump());

    int in_pipe[2], out_pipe[2];
    ASSERT_EQ(::pipe(in_pipe), 0);
    ASSERT_EQ(::pipe(out_pipe), 0);
    std::string script_path = dir.file("script.json"), log_path = dir.file("requests.log");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::execl(DROIDLENS_FAKE_CHAT_SERVER, "fake_chat_server", "--script", script_path.c_str(), "--log",
                log_path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    std::string first_line;
    char ch;
    while (::read(out_pipe[0], &ch, 1) == 1 && ch != '\n') first_line += ch;
    ::close(out_pipe[0]);
    ASSERT_EQ(first_line.rfind("PORT ", 0), 0u) << first_line;

    ModelConfig c;
    c.base_url = "http://127.0.0.1:" + first_line.substr(5) + "/v1";
    c.model = "m";
    c.max_retries = 0;
    {
        Modelwire llm(c);
        EXPECT_EQ(llm.chat(kMessages)["choices"][0]["message"]["content"], "from script");
        try {
            llm.chat(kMessages);
            ADD_FAILURE() << "expected HTTP 503";
        } catch (const ModelServiceError& e) {
            EXPECT_STREQ(e.what(), "Model service returned HTTP 503: busy");
        }
    }

    ::close(in_pipe[1]);  // end of input stops the server
    int status = -1;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!WIFEXITED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "fake_chat_server did not stop at end of input";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::istringstream log(testsupport::read_text(log_path));
    std::vector<Json> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(Json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["method"], "POST");
    EXPECT_EQ(lines[0]["path"], "/v1/chat/completions");
    EXPECT_EQ(lines[0]["body"]["messages"], kMessages);
    EXPECT_EQ(lines[0]["headers"]["content-type"], "application/json");
}

}  // namespace
