/*
 * Tests the core's bound page methods and the dispatcher that answers page calls: UUID layout, the
 * greeting, the method table's text and order, the reply and log rules for good and bad calls, key
 * store and random source failures, script string escaping, and the shell's check of which page
 * may call. Bench wires a fresh method table to an in-memory key store and a scripted random
 * source, and gathers each line the error-level log writes. The table-driven dispatch test builds
 * a new Bench for every case, so no log text or stored key carries over from one case to the next.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/bound_methods.hpp"
#include "core/entry.hpp"
#include "core/session_methods.hpp"
#include "fake_platform.hpp"

using namespace marlin::core;

namespace {

// A key store in memory that can be told to fail.
struct MemoryKeys : KeyStore {
    // Empty means nothing is stored.
    std::optional<std::string> stored;
    // While this is set, every call returns it and leaves stored as it was, so tests can check
    // that a failed call changes nothing.
    std::optional<std::string> failure;
    Status save(const std::string& key) override {
        if (failure) return Error{*failure};
        stored = key;
        return std::nullopt;
    }
    Result<std::string> load() override {
        if (failure) return Error{*failure};
        // An empty store loads as the empty string, which the case "load on an empty store"
        // expects in its reply.
        return stored.value_or("");
    }
    Status forget() override {
        if (failure) return Error{*failure};
        stored.reset();
        return std::nullopt;
    }
};

struct Bench {
    std::string logged;
    // Logs at Error level and appends each line to logged; the int callback does nothing here.
    Log log{Level::Error, [this](std::string_view l) { logged += l; }, [](int) {}};
    std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
    std::optional<std::string> randomFailure;
    // All zero by default; with the version and variant bits set, this gives
    // 00000000-0000-4000-8000-000000000000 in the dispatch case "uuid".
    std::array<unsigned char, 16> randomBytes{};
    int randomCalls = 0;
    MethodTable table = boundMethods(
        [this](std::array<unsigned char, 16>& b) -> Status {
            // Counted before any failure, so a test can see whether the method ran at all.
            ++randomCalls;
            if (randomFailure) return Error{*randomFailure};
            b = randomBytes;
            return std::nullopt;
        },
        keys);
    std::string call(const std::string& message) { return dispatchCall(table, message, log).value_or("<none>"); }
};

TEST(Uuid, VersionAndVariantBitsAndLayout) {
    struct Case {
        std::array<unsigned char, 16> bytes;
        const char* text;
    };
    // Byte 6 keeps its low nibble under a 4, and byte 8 keeps its low six bits under binary 10. So
    // 0x06 becomes 0x46 and 0x08 becomes 0x88; 0xff becomes 0x4f and 0xbf; 0x96 becomes 0x46 and
    // 0x5a becomes 0x9a.
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {{0xde, 0xad, 0xbe, 0xef, 0x12, 0x34, 0x96, 0x78, 0x5a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67},
         "deadbeef-1234-4678-9abc-def001234567"},
    };
    for (const auto& c : cases) EXPECT_EQ(uuidFromBytes(c.bytes), c.text);
}

TEST(Greeting, NameAsReceived) {
    // The name goes in as received: an empty name, spaces, a percent sign, a tag and quotes are
    // neither trimmed nor escaped.
    EXPECT_EQ(greeting("Ada"), "Hello Ada, It's show time!");
    EXPECT_EQ(greeting(""), "Hello , It's show time!");
    EXPECT_EQ(greeting(" %s <b>\"x\" "), "Hello  %s <b>\"x\" , It's show time!");
}

TEST(MethodTable, FiveMethodsInBindingOrder) {
    Bench b;
    // The table keeps the order the methods were bound in, not name order, since main.App.Greet
    // comes before the controllers.
    EXPECT_EQ(b.table.text(),
              R"([{"name":"main.App.Greet","params":["string"],"results":["string"]},)"
              R"({"name":"controllers.SessionsController.GetUUID","params":[],"results":["string","error"]},)"
              R"({"name":"controllers.KeyStoreController.ForgetKey","params":[],"results":["error"]},)"
              R"({"name":"controllers.KeyStoreController.LoadKey","params":[],"results":["string","error"]},)"
              R"({"name":"controllers.KeyStoreController.SaveKey","params":["string"],"results":["error"]}])");
    // No hook name has an entry, so a page cannot call one; the case "a lifecycle hook" shows the
    // log line this gives.
    for (const char* hook : {"main.App.startup", "main.App.domReady", "main.App.beforeClose", "main.App.shutdown"})
        EXPECT_EQ(b.table.find(hook), nullptr) << hook;
}

TEST(Dispatch, RepliesByTheRules) {
    struct Case {
        const char* name;
        std::string message;
        std::string reply;
        std::string log;
    };
    const Case cases[] = {
        {"greet", R"({"name":"main.App.Greet","args":["Bo"],"id":"c-1"})",
         R"({"id":"c-1","result":"Hello Bo, It's show time!","error":null})", ""},
        {"greet with null", R"({"name":"main.App.Greet","args":[null],"id":"c-2"})",
         R"({"id":"c-2","result":"Hello , It's show time!","error":null})", ""},
        {"greet with a number", R"({"name":"main.App.Greet","args":[7],"id":"c-3"})",
         R"({"id":"c-3","result":null,"error":"error parsing arguments: value is not a string"})",
         "ERR | error parsing arguments: value is not a string\n"},
        {"greet without arguments", R"({"name":"main.App.Greet","args":[],"id":"c-4"})",
         R"({"id":"c-4","result":null,"error":"error parsing arguments: received 0 arguments to method 'main.App.Greet', expected 1"})",
         "ERR | error parsing arguments: received 0 arguments to method 'main.App.Greet', expected 1\n"},
        {"uuid with an argument", R"({"name":"controllers.SessionsController.GetUUID","args":[1],"id":"c-5"})",
         R"({"id":"c-5","result":null,"error":"error parsing arguments: received 1 arguments to method 'controllers.SessionsController.GetUUID', expected 0"})",
         "ERR | error parsing arguments: received 1 arguments to method 'controllers.SessionsController.GetUUID', expected 0\n"},
        {"uuid", R"({"name":"controllers.SessionsController.GetUUID","args":[],"id":"c-6"})",
         R"({"id":"c-6","result":"00000000-0000-4000-8000-000000000000","error":null})", ""},
        {"forget on an empty store", R"({"name":"controllers.KeyStoreController.ForgetKey","args":[],"id":"c-7"})",
         R"({"id":"c-7","result":null,"error":null})", ""},
        {"load on an empty store", R"({"name":"controllers.KeyStoreController.LoadKey","args":[],"id":"c-8"})",
         R"({"id":"c-8","result":"","error":null})", ""},
        {"unknown name", R"({"name":"controllers.Nope.Run","args":[],"id":"c-9"})", "<none>",
         "ERR | method 'controllers.Nope.Run' not registered\n"},
        {"a lifecycle hook", R"({"name":"main.App.startup","args":[],"id":"c-10"})", "<none>",
         "ERR | method 'main.App.startup' not registered\n"},
        {"not JSON", "{\"name\":", "<none>", "ERR | a bridge message that is not a call was dropped\n"},
        {"arguments not a list", R"({"name":"main.App.Greet","args":"x","id":"c-11"})", "<none>",
         "ERR | a bridge message that is not a call was dropped\n"},
        // What the strict parser refuses is still answered, with the parser's own words.
        {"a lone surrogate", R"({"name":"main.App.Greet","args":["a\ud800b"],"id":"c-12"})",
         R"({"id":"c-12","result":null,"error":"error parsing arguments: syntax error"})",
         "ERR | error parsing arguments: syntax error\n"},
        {"nesting past the limit",
         R"({"name":"main.App.Greet","args":[)" + std::string(40, '[') + std::string(40, ']') + R"(],"id":"c-13"})",
         R"({"id":"c-13","result":null,"error":"error parsing arguments: too deep"})",
         "ERR | error parsing arguments: too deep\n"},
        {"id after deep arguments",
         R"({"name":"main.App.Greet","args":[)" + std::string(5000, '[') + std::string(5000, ']') + R"(],"id":"c-14"})",
         R"({"id":"c-14","result":null,"error":"error parsing arguments: too deep"})",
         "ERR | error parsing arguments: too deep\n"},
        {"refused, but for no method", R"({"name":"main.App.Nope","args":["\udc00"],"id":"c-15"})", "<none>",
         "ERR | method 'main.App.Nope' not registered\n"},
        {"refused, without an id", R"({"name":"main.App.Greet","args":["\udc00"]})", "<none>",
         "ERR | a bridge message that is not a call was dropped\n"},
        {"an id that is no text", R"({"name":"main.App.Greet","args":["\udc00"],"id":{"id":"c-16"}})", "<none>",
         "ERR | a bridge message that is not a call was dropped\n"},
    };
    for (const auto& c : cases) {
        // A new Bench for each case keeps the log and the key store to that case alone.
        Bench b;
        EXPECT_EQ(b.call(c.message), c.reply) << c.name;
        EXPECT_EQ(b.logged, c.log) << c.name;
    }
}

TEST(Dispatch, WrongArgumentsNeverRunTheMethod) {
    Bench b;
    // A wrong argument count stops the call before the method, so the random source is never
    // asked.
    b.call(R"({"name":"controllers.SessionsController.GetUUID","args":[null],"id":"x"})");
    EXPECT_EQ(b.randomCalls, 0);
    // A number where SaveKey wants a string stores nothing.
    b.call(R"({"name":"controllers.KeyStoreController.SaveKey","args":[1],"id":"y"})");
    EXPECT_FALSE(b.keys->stored);
}

TEST(Dispatch, KeyStoreAndRandomSourceFailures) {
    Bench b;
    EXPECT_EQ(b.call(R"({"name":"controllers.KeyStoreController.SaveKey","args":["k1"],"id":"a"})"),
              R"({"id":"a","result":null,"error":null})");
    // A second save replaces the first, as the next LoadKey shows with k2.
    b.call(R"({"name":"controllers.KeyStoreController.SaveKey","args":["k2"],"id":"b"})");
    EXPECT_EQ(b.call(R"({"name":"controllers.KeyStoreController.LoadKey","args":[],"id":"c"})"),
              R"({"id":"c","result":"k2","error":null})");
    // With failure set, each of the three key methods replies with the store's own message as its
    // error.
    b.keys->failure = "the store is locked";
    for (const char* m : {"SaveKey\",\"args\":[\"k3\"]", "LoadKey\",\"args\":[]", "ForgetKey\",\"args\":[]"})
        EXPECT_EQ(b.call(std::string(R"({"name":"controllers.KeyStoreController.)") + m + R"(,"id":"d"})"),
                  R"({"id":"d","result":null,"error":"the store is locked"})")
            << m;
    b.keys->failure.reset();
    EXPECT_EQ(b.keys->stored, "k2");  // a failed call leaves the stored key as it was

    // A key holding U+0000 goes to the store whole and comes back whole.
    EXPECT_EQ(b.call(R"({"name":"controllers.KeyStoreController.SaveKey","args":["ab\u0000cd"],"id":"n"})"),
              R"({"id":"n","result":null,"error":null})");
    EXPECT_EQ(b.keys->stored, std::string("ab\0cd", 5));
    EXPECT_EQ(b.call(R"({"name":"controllers.KeyStoreController.LoadKey","args":[],"id":"n2"})"),
              R"({"id":"n2","result":"ab\u0000cd","error":null})");
    // Stored by another program as bytes that are no text: a rejection, never the bytes.
    for (std::string bad : {std::string("ab\xff"), std::string("\xc3"), std::string("\xed\xa0\x80"), std::string("\xc0\xaf"),
                            std::string("\xf4\x90\x80\x80")}) {
        // Each value goes straight into the store, past SaveKey, as another program's write would,
        // so only LoadKey's own check can turn it away.
        b.keys->stored = bad;
        EXPECT_EQ(b.call(R"({"name":"controllers.KeyStoreController.LoadKey","args":[],"id":"u"})"),
                  R"({"id":"u","result":null,"error":"the stored key cannot be read: it is not valid UTF-8 text"})");
    }
    b.keys->stored = "\xe5\xaf\x86\xf0\x9f\x94\x91";  // 密 and a key sign: text
    EXPECT_EQ(b.call(R"({"name":"controllers.KeyStoreController.LoadKey","args":[],"id":"v"})"),
              "{\"id\":\"v\",\"result\":\"\xe5\xaf\x86\xf0\x9f\x94\x91\",\"error\":null}");

    b.randomFailure = "no entropy";
    // A random source failure becomes the reply's error text unchanged.
    EXPECT_EQ(b.call(R"({"name":"controllers.SessionsController.GetUUID","args":[],"id":"e"})"),
              R"({"id":"e","result":null,"error":"no entropy"})");
    EXPECT_EQ(b.logged, "");  // nothing of a key, and no method failure, reaches the log
}

TEST(ScriptString, EscapesWhatCouldEndOrBreakTheScript) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain.Name", "\"plain.Name\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"</script><!--", "\"\\u003c/script\\u003e\\u003c!--\""},
        {"line\nfeed\r\ttab\x01", "\"line\\u000afeed\\u000d\\u0009tab\\u0001\""},
        {"sep\xE2\x80\xA8par\xE2\x80\xA9", "\"sep\\u2028par\\u2029\""},
        {"\xE4\xB8\xAD & '", "\"\xE4\xB8\xAD \\u0026 '\""},
    };
    for (const auto& c : cases) EXPECT_EQ(scriptStringLiteral(c.in), c.out) << c.in;
    // The quoted placeholder as a whole gives way to the table's literal, whose own quotes are
    // escaped inside.
    EXPECT_EQ(namespaceScriptWith("var t = \"@METHOD_TABLE@\";\nuse(t);", "[\"x\"]"), "var t = \"[\\\"x\\\"]\";\nuse(t);");
}

// The shell hands page calls to a worker and replies only to the private origin's page.
TEST(ShellBridge, CallsFromThePrivateOriginOnly) {
    using marlin::testing::FakePlatform;
    FakePlatform p;
    // One page is enough: only the bridge path is under test.
    auto tree = PageTree::fromInputs({{"index.html", "<!DOCTYPE html><title>t</title>"}});
    auto keys = std::make_shared<MemoryKeys>();
    Options o = hostOptions();
    // The random source leaves the bytes as they are and always succeeds.
    o.bridge.methods = std::make_shared<MethodTable>(boundMethods([](auto&) { return std::nullopt; }, keys));
    o.bridge.transportScript = "transport";
    o.bridge.namespaceTemplate = "ns";
    struct None : ContentDetector {
        std::string detect(std::string_view) override { return "application/octet-stream"; }
    };
    // Declared outside the loop hook so the test can join it after the shell returns.
    std::thread helper;
    p.inLoop = [&] {
        // Only an address whose origin is exactly the private one is answered; a host that merely
        // begins with app.localhost is not.
        p.events->onBridgeMessage("https://elsewhere.example/", R"({"name":"main.App.Greet","args":["a"],"id":"1"})");
        p.events->onBridgeMessage("marlin://app.localhost.evil/", R"({"name":"main.App.Greet","args":["b"],"id":"2"})");
        p.events->onBridgeMessage("marlin://app.localhost/", R"({"name":"main.App.Greet","args":["c"],"id":"3"})");
        // This thread runs while the loop runs, so its posts reach the shell from off the UI
        // thread.
        helper = std::thread([&] {
            // Wait until the private page's reply has come through the UI queue, then leave.
            for (int i = 0; i < 200 && p.replies().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The page moves away before call 4 is sent, although the call itself names the
            // private address.
            p.setUri("https://navigated.example/");
            p.events->onBridgeMessage("marlin://app.localhost/", R"({"name":"main.App.Greet","args":["d"],"id":"4"})");
            // Gives the worker and the UI queue time to handle call 4 before the loop ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            p.quitLoop();
        });
    };
    // quitLoop ends the shell's run, and it returns 0.
    EXPECT_EQ(runDesktopShell(p, o, tree, std::make_unique<None>()), 0);
    helper.join();
    // A configured bridge must be installed in the web view.
    EXPECT_TRUE(p.called("installBridge"));
    // Call 4 came while the private page was current, but its reply found another page and was dropped.
    EXPECT_EQ(p.replies(), (std::vector<std::string>{R"({"id":"3","result":"Hello c, It's show time!","error":null})"}));
}

}  // namespace
