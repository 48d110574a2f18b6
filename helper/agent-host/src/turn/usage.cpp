/*
 * Keeps the spending counters of a turn's run and turns them into report objects. Usage updates
 * bring context readings, a model name and a cumulative cost; prompt results bring token numbers,
 * which clear the context estimate gathered until then. The two paths share the stretch flag: once
 * a stretch has ended without numbers, the next reading banks its peak before a new one begins.
 * Reports then combine the token sums with the remaining estimate and pick the model name to show
 * from several sources.
 */
#include "agent-host/src/turn/usage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent-host/src/turn/rules.hpp"
#include "agent-host/src/json_read.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::turn {

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
// 2^64 is exact as a double, while the largest 64-bit count is not and would round up to this same
// value.
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr std::size_t kMaxModelText = 120;
constexpr std::size_t kMaxModels = 12;

using json_read::at;

std::optional<double> finite(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Comparing with the room left above `a` finds the overflow before the sum could wrap.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMaxCount - a ? kMaxCount : a + b; }

// Rounded half away from zero; not a number, negative and infinite give 0.
std::uint64_t to_count(double d) {
    if (!std::isfinite(d) || d < 0) return 0;
    double r = std::round(d);
    // Converting a double of 2^64 or more to the integer type is undefined, so the clamp has to
    // come before the cast.
    if (r >= kTwoTo64) return kMaxCount;
    return static_cast<std::uint64_t>(r);
}

std::uint64_t to_count(const Json& value) { return value.is_number() ? to_count(value.get<double>()) : 0; }

// Infinities need no test of their own: the range checks clamp them. The lower check is strict
// because -2^63 itself fits.
std::int64_t to_signed(double d) {
    if (std::isnan(d)) return 0;
    double r = std::round(d);
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Adds one token object to the sums; gives its total.
std::uint64_t count(TurnUsage& usage, const Json& tokens, std::string_view cached_key) {
    const std::uint64_t i = to_count(at(tokens, "inputTokens"));
    const std::uint64_t o = to_count(at(tokens, "outputTokens"));
    const std::uint64_t c = to_count(at(tokens, cached_key));
    // The write count may come under either name; taking the larger avoids counting it twice when
    // both are present.
    const std::uint64_t w =
        std::max(to_count(at(tokens, "cachedWriteTokens")), to_count(at(tokens, "cacheWriteInputTokens")));
    const Json& total = at(tokens, "totalTokens");
    // An explicit total wins even when it is 0: the agent knows what it counted.
    const std::uint64_t t = total.is_number() ? to_count(total) : add(add(add(i, o), c), w);
    usage.input = add(usage.input, i);
    usage.output = add(usage.output, o);
    usage.cache_read = add(usage.cache_read, c);
    usage.cache_write = add(usage.cache_write, w);
    usage.total = add(usage.total, t);
    return t;
}

Json base_report(const ReportFacts& facts) {
    Json report = Json::object();
    report["agent_id"] = facts.agent_id;
    report["kickoff_id"] = facts.kickoff_id;
    report["turn"] = turn_key(facts.record_id, facts.since);
    report["model"] = vesparol_common::text::take_utf16(
        turn_model(facts.usage, facts.named, facts.configured_model), kMaxModelText);
    report["billing"] = facts.billing;
    return report;
}

}  // namespace

void TurnUsage::note_update(const Json& update, std::optional<double>& last_cost) {
    const auto used = finite(at(update, "used"));
    const auto size = finite(at(update, "size"));
    // The context pair needs a positive size, but the peak below does not: a reading without a
    // size still counts towards the estimate.
    if (used && size && *size > 0) context = std::pair{to_signed(*used), to_signed(*size)};
    if (used && *used >= 0) {
        // Readings of 100 and 150, an ended stretch, then 40 and 60 leave 150 banked and a peak of
        // 60, so the estimate is 210. Banking waits for the next reading, and until then the old
        // peak still counts through `tokens`.
        if (stretch_ended) {
            banked = add(banked, peak);
            peak = 0;
        }
        stretch_ended = false;
        peak = std::max(peak, to_count(*used));
    }
    const Json& named = at(at(update, "_meta"), "_claude/model");
    if (named.is_string() && !named.get_ref<const std::string&>().empty()) model = named.get<std::string>();
    // The amount is cumulative, so only the growth is added: after 0.50, a reading of 0.75 adds
    // 0.25, and a following 0.20 adds all of 0.20. With no earlier amount the first reading counts
    // in full.
    if (auto amount = finite(at(at(update, "cost"), "amount")); amount && *amount >= 0) {
        // A smaller amount than last time means the agent's own counter started again.
        const double increment = last_cost && *last_cost <= *amount ? *amount - *last_cost : *amount;
        cost_usd += increment;
        has_cost = true;
        last_cost = *amount;
    }
}

// Per-model counts are preferred and the plain usage object is read only without them, so one
// round is not added twice.
bool TurnUsage::add_round(const Json& result) {
    const Json& per_model = at(at(at(result, "_meta"), "quota"), "model_usage");
    if (per_model.is_array() && !per_model.empty()) {
        for (const Json& entry : per_model) {
            const Json& name_value = at(entry, "model");
            std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string{};
            const std::uint64_t tokens = count(*this, at(entry, "token_count"), "cachedInputTokens");
            // A model seen in several rounds or entries keeps one slot; entries without a name
            // share the empty one.
            auto it = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.first == name; });
            if (it == models.end()) models.emplace_back(std::move(name), tokens);
            else it->second = add(it->second, tokens);
        }
    } else if (const Json& usage = at(result, "usage"); usage.is_object()) {
        count(*this, usage, "cachedReadTokens");
    } else {
        // Without numbers the peak stays as this round's estimate, and the flag makes the next
        // reading bank it.
        stretch_ended = true;
        return false;
    }
    round_usage = true;
    stretch_ended = false;
    // Real token numbers cover what the context estimate stood in for.
    banked = 0;
    peak = 0;
    return true;
}

Json TurnUsage::tokens() const {
    Json out = Json::object();
    out["input"] = input;
    out["output"] = output;
    out["cache_read"] = cache_read;
    out["cache_write"] = cache_write;
    // Only the total carries the estimate, so it can exceed the sum of the four other fields.
    out["total"] = add(add(total, banked), peak);
    return out;
}

// Sources in falling order: the name from this run's updates, the remembered name while the
// configuration is unchanged, the per-model counts, then the configured model.
std::string turn_model(const TurnUsage& usage, const NamedModel& named, std::string_view configured_model) {
    if (!usage.model.empty()) return usage.model;
    if (!named.named.empty() && named.configured == configured_model) return named.named;
    if (usage.models.empty()) return std::string(configured_model);
    // A configured "name[variant]" matches the per-model names by its plain name.
    const std::string_view prefix = configured_model.substr(0, configured_model.find('['));
    // An empty prefix would be found in every name and pick the first model regardless of its
    // tokens.
    if (!prefix.empty()) {
        for (const auto& [name, tokens] : usage.models)
            if (name.find(prefix) != std::string::npos) return name;
    }
    // Otherwise the named model with the most tokens wins; on a tie the later one does, as 100 and
    // 100 pick the second.
    const std::pair<std::string, std::uint64_t>* best = nullptr;
    for (const auto& entry : usage.models)
        if (!entry.first.empty() && (!best || entry.second >= best->second)) best = &entry;
    if (best) return best->first;
    return std::string(configured_model);
}

Json usage_report(const ReportFacts& facts, bool ended, std::int64_t now_ms) {
    Json report = base_report(facts);
    report["tokens"] = facts.usage.tokens();
    Json models = Json::array();
    // The limit keeps the models seen first, not the largest; tokens of those left out are still
    // in the report's sums.
    for (std::size_t i = 0; i < facts.usage.models.size() && i < kMaxModels; ++i) {
        const auto& [name, tokens] = facts.usage.models[i];
        Json entry = Json::object();
        entry["model"] = vesparol_common::text::take_utf16(name, kMaxModelText);
        entry["total"] = tokens;
        models.push_back(std::move(entry));
    }
    report["models"] = std::move(models);
    report["subagents"] = facts.subagents;
    // Unsigned difference: both ends may lie anywhere in the signed range.
    const std::uint64_t duration =
        now_ms > facts.since ? static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(facts.since) : 0;
    report["duration_ms"] = duration;
    report["ended"] = ended;
    // The cost key is absent unless billing is "api" and an amount has arrived. It is rounded to
    // four decimals, 0.12346 becoming 0.1235, and a sum that overflowed is written as null.
    if (facts.billing == "api" && facts.usage.has_cost) {
        const double cost = std::round(facts.usage.cost_usd * 10000.0) / 10000.0;
        report["cost_usd"] = std::isfinite(cost) ? Json(cost) : Json(nullptr);
    }
    return report;
}

Json model_report(const ReportFacts& facts) {
    Json report = base_report(facts);
    // Set here because the shared base leaves it out; this report never closes a run.
    report["ended"] = false;
    return report;
}

}  // namespace vesparol_agent_host::turn
