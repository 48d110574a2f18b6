#include "src/update.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace {

namespace update = vesparol_helper::update;
using vesparol_common::json::Json;

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Json offer(Json fields) { return Json{{"update", std::move(fields)}}; }

Json good_fields() {
    return Json{{"version", "0.2.28"}, {"url", "https://dl.vesparol.com/helper-0.2.28.zip"}, {"sha256", kDigest},
                {"kind", "app"}};
}

Json with(const char* key, Json value) {
    Json fields = good_fields();
    fields[key] = std::move(value);
    return offer(fields);
}

Json without(const char* key) {
    Json fields = good_fields();
    fields.erase(key);
    return offer(fields);
}

TEST(UpdateRelease, ReadsTheOfferForTheKindAskedFor) {
    struct Case {
        const char* name;
        Json answer;
        const char* kind;
        std::optional<update::Release> want;
    };
    const update::Release app{"0.2.28", "app", "https://dl.vesparol.com/helper-0.2.28.zip", kDigest};
    auto as = [&](auto edit) {
        update::Release r = app;
        edit(r);
        return std::optional<update::Release>(r);
    };
    std::string upper = kDigest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const std::vector<Case> cases = {
        {"an application offer", offer(good_fields()), "app", app},
        {"kept exactly as written", with("version", " v0.2.28-beta "), "app",
         as([](auto& r) { r.version = " v0.2.28-beta "; })},
        {"nothing offered: null", offer(nullptr), "app", std::nullopt},
        {"nothing offered: no member", Json::object(), "app", std::nullopt},
        {"answer not an object", Json::array(), "app", std::nullopt},
        {"update not an object", offer("0.2.28"), "app", std::nullopt},
        {"version missing", without("version"), "app", std::nullopt},
        {"version not a text", with("version", 28), "app", std::nullopt},
        {"http url", with("url", "http://localhost/x.zip"), "app", as([](auto& r) { r.url = "http://localhost/x.zip"; })},
        {"url of four bytes", with("url", "http"), "app", as([](auto& r) { r.url = "http"; })},
        {"ftp url", with("url", "ftp://dl.vesparol.com/x.zip"), "app", std::nullopt},
        {"url missing", without("url"), "app", std::nullopt},
        {"url not a text", with("url", Json::array({"https://x"})), "app", std::nullopt},
        {"upper-case digest", with("sha256", upper), "app", app},
        {"63 digits", with("sha256", kDigest.substr(1)), "app", std::nullopt},
        {"65 digits", with("sha256", kDigest + "0"), "app", std::nullopt},
        {"letter past f", with("sha256", "g" + kDigest.substr(1)), "app", std::nullopt},
        {"digest missing", without("sha256"), "app", std::nullopt},
        {"other kind", offer(good_fields()), "binary", std::nullopt},
        {"no kind, app asked", without("kind"), "app", std::nullopt},
        {"no kind, binary asked", without("kind"), "binary", as([](auto& r) { r.kind = "binary"; })},
        {"kind not a text, binary asked", with("kind", 1), "binary", as([](auto& r) { r.kind = "binary"; })},
        {"kind not a text, app asked", with("kind", 1), "app", std::nullopt},
        {"extra members", with("notes", "faster"), "app", app},
    };
    for (const auto& c : cases) EXPECT_EQ(update::Release::from(c.answer, c.kind), c.want) << c.name;
}

}  // namespace
