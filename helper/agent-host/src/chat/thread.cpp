// The thread object, its state's lookups, cids, times and the creation budget.
#include "agent-host/src/chat/thread.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "agent-host/src/chat/fitting.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::chat::thread {

namespace text = vesparol_common::text;

Instant steady_now() { return std::chrono::steady_clock::now(); }

// ---- Cids and times ------------------------------------------------------------------------

std::string new_cid() {
    // Threads share this counter without a lock: fetch_add hands each caller a different number.
    static std::atomic<std::uint64_t> counter{0};
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number; 0 is used instead, and the counter still tells the cids apart.
    std::uint64_t nanos = since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
    return fmt::format("h{:x}{:x}", nanos, counter.fetch_add(1));
}

std::string cid_of(const Json& row) {
    if (!row.is_object()) return {};
    auto cid = row.find("cid");
    return cid != row.end() && cid->is_string() ? cid->get<std::string>() : std::string{};
}

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Floor division, so that times before 1970 keep a non-negative remainder.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar; a month or day out of
// range carries over into the next or previous one.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // The year is counted from March, which puts the leap day at its very end; January and
    // February therefore belong to the year before.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year, from 0: 1 March gives 2 / 5 + 0 = 0, and 1 January gives (153 *
    // 10 + 2) / 5 + 0 = 306.
    const std::int64_t doy = floor_div(153 * (m > 2 ? m - 3 : m + 9) + 2, 5) + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, always 146097 days, and the constant moves day 0 to 1970-01-01. That
    // date has era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil, through the same eras and March-based years.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last day of an era, doe 146096, gives
    // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year outside
    // the era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February closed the March-based year, so their calendar year is one higher.
    return {yoe + era * 400 + (month <= 2), month, day};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sign(char c) { return c == '+' || c == '-'; }

// `width` digits, or a sign and `width - 1` digits.
std::optional<std::int64_t> read_field(std::string_view field) {
    std::int64_t value = 0;
    bool negative = false;
    std::size_t at = 0;
    // The field must not be empty, as its first character is read unchecked; ms_of passes widths
    // of 2 and 4. A sign takes up one place, so "-5" reads as -5.
    if (is_sign(field[0])) {
        negative = field[0] == '-';
        at = 1;
    }
    for (; at < field.size(); ++at) {
        if (!is_digit(field[at])) return std::nullopt;
        value = value * 10 + (field[at] - '0');
    }
    return negative ? -value : value;
}

}  // namespace

std::string iso_of(std::int64_t ms) {
    const std::int64_t days = floor_div(ms, kDayMs);
    // From the remainder, not from days × a day, which overflows at the ends of the range.
    const std::int64_t rest = ms % kDayMs;
    // C++ remainders take the sign of the dividend. For ms = -1, days is -1 and rest is -1, which
    // becomes 86399999 here: 1969-12-31T23:59:59.999Z.
    const std::int64_t in_day = rest < 0 ? rest + kDayMs : rest;
    const Civil date = civil_from_days(days);
    // The sign is written apart because a width of 4 would count it as a digit place: year -5
    // gives "-0005", not "-005".
    std::string year = date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, date.month, date.day, in_day / 3'600'000,
                       in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

std::string now_iso() {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return iso_of(std::max<std::int64_t>(since.count(), 0));
}

std::optional<std::int64_t> ms_of(std::string_view raw) {
    const std::string trimmed = text::trim(raw);
    const std::string_view s = trimmed;
    // 19 characters reach to the end of the seconds, so every substr below stays in range and has
    // its full width.
    if (s.size() < 19) return std::nullopt;
    // The separators between the fields are not looked at: a space and a "T" read alike.
    auto year = read_field(s.substr(0, 4));
    auto month = read_field(s.substr(5, 2));
    auto day = read_field(s.substr(8, 2));
    auto hour = read_field(s.substr(11, 2));
    auto minute = read_field(s.substr(14, 2));
    auto second = read_field(s.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::int64_t fraction = 0;
    if (s.size() > 19 && s[19] == '.') {
        std::size_t digits = 0;
        // Digits after the third are passed over, not rounded: ".123987" gives 123. A short
        // fraction is filled up below, so ".5" becomes 500.
        for (std::size_t at = 20; at < s.size() && is_digit(s[at]); ++at, ++digits)
            if (digits < 3) fraction = fraction * 10 + (s[at] - '0');
        for (; digits < 3; ++digits) fraction *= 10;
    }
    // Fields out of range carry over instead of failing: hour 24 is midnight of the next day.
    return days_from_civil(*year, *month, *day) * kDayMs + *hour * 3'600'000 + *minute * 60'000 + *second * 1000 +
           fraction;
}

namespace {

// One step of MurmurHash3's 64-bit block mixing: every bit of `word` reaches the whole state,
// and the order of the words counts.
std::uint64_t mix_word(std::uint64_t state, std::uint64_t word) {
    word *= 0x87c37b91114253d5ULL;
    word = std::rotl(word, 31);
    word *= 0x4cf5ad432745937fULL;
    state ^= word;
    return std::rotl(state, 27) * 5 + 0x52dce729;
}

// Texts go in as their length and their bytes' hash, so no two ways of cutting the same
// bytes into texts hash alike.
std::uint64_t mix_text(std::uint64_t state, std::string_view text) {
    state = mix_word(state, text.size());
    return mix_word(state, std::hash<std::string_view>{}(text));
}

std::uint64_t mix_value(std::uint64_t state, const Json& value) {
    // The type goes in first, so null, false and an empty array differ although they hold little
    // or nothing else.
    state = mix_word(state, static_cast<std::uint64_t>(value.type()));
    switch (value.type()) {
    case Json::value_t::object:
        state = mix_word(state, value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            state = mix_text(state, it.key());
            state = mix_value(state, it.value());
        }
        return state;
    case Json::value_t::array:
        // The count marks where an array ends. Without it, [[1],2] and [[1,2]] would feed in the
        // same words.
        state = mix_word(state, value.size());
        for (const Json& item : value) state = mix_value(state, item);
        return state;
    case Json::value_t::string:
        return mix_text(state, value.get_ref<const std::string&>());
    case Json::value_t::boolean:
        return mix_word(state, value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
        return mix_word(state, static_cast<std::uint64_t>(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
        return mix_word(state, value.get<std::uint64_t>());
    case Json::value_t::number_float:
        // The bits go in whole, since a conversion to an integer would make 1.25 and 1.5 alike.
        return mix_word(state, std::bit_cast<std::uint64_t>(value.get<double>()));
    case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        // Shifted by one so that 0 means no subtype and a subtype of 0 becomes 1.
        state = mix_word(state, bytes.has_subtype() ? bytes.subtype() + 1 : 0);
        return mix_text(state, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case Json::value_t::null:
    // Neither has content; the type mixed in above already tells them apart.
    case Json::value_t::discarded:
        return state;
    }
    return state;
}

}  // namespace

std::uint64_t value_hash(const Json& value) {
    std::uint64_t state = mix_value(0x9e3779b97f4a7c15ULL, value);
    // MurmurHash3's finaliser, so that a last small difference still reaches every bit.
    state ^= state >> 33;
    state *= 0xff51afd7ed558ccdULL;
    state ^= state >> 33;
    state *= 0xc4ceb9fe1a85ec53ULL;
    return state ^ (state >> 33);
}

std::string digest_of(std::string_view fingerprint) {
    // The hash is padded to 16 digits, so the length after it starts at a fixed place: 300 bytes
    // end in "12c". std::hash promises equal results only within one run of the program, so
    // digests must not be compared across runs.
    return fmt::format("{:016x}{:x}", std::hash<std::string_view>{}(fingerprint), fingerprint.size());
}

// ---- CreateBudget --------------------------------------------------------------------------

CreateBudget::CreateBudget(MonotonicClock clock, std::chrono::nanoseconds window, std::size_t limit)
    : clock_(std::move(clock)), window_(window), limit_(limit) {}

// The caller holds mutex_. Dropping stops at the first creation still inside the window; one
// exactly window_ old no longer counts.
void CreateBudget::forget_old(Instant now) {
    while (!made_.empty() && now - made_.front() >= window_) made_.pop_front();
}

void CreateBudget::spend(std::size_t n) {
    // The clock is a function given from outside, so it is called before mutex_ is taken, here and
    // in the methods below.
    const Instant now = clock_();
    std::lock_guard lock(mutex_);
    made_.insert(made_.end(), n, now);
}

std::size_t CreateBudget::allowance() {
    const Instant now = clock_();
    std::lock_guard lock(mutex_);
    forget_old(now);
    // spend can take the count past the limit. With 17 made and a limit of 15, a plain subtraction
    // would wrap around to a huge allowance.
    return made_.size() >= limit_ ? 0 : limit_ - made_.size();
}

std::size_t CreateBudget::take(std::size_t n) {
    const Instant now = clock_();
    std::lock_guard lock(mutex_);
    forget_old(now);
    // Worked out again instead of calling allowance(), which would lock mutex_ a second time. With
    // 12 of 15 used, take(10) grants 3, and the caller must hold back the other 7.
    const std::size_t room = made_.size() >= limit_ ? 0 : limit_ - made_.size();
    const std::size_t granted = std::min(n, room);
    made_.insert(made_.end(), granted, now);
    return granted;
}

// ---- State ---------------------------------------------------------------------------------

const Json* State::find(std::string_view cid) const {
    // The first match wins, and an empty cid matches the first row that has none. The pointer
    // leads into rows, so it is good only until rows grows or loses elements, and only under the
    // state lock.
    auto row = std::ranges::find_if(rows, [&](const Json& r) { return cid_of(r) == cid; });
    return row == rows.end() ? nullptr : &*row;
}

Json* State::find_mut(std::string_view cid) {
    auto row = std::ranges::find_if(rows, [&](const Json& r) { return cid_of(r) == cid; });
    return row == rows.end() ? nullptr : &*row;
}

std::string State::record_of(std::string_view cid) const {
    auto entry = synced.find(std::string(cid));
    return entry == synced.end() ? std::string{} : entry->second.record_id;
}

void State::mark_stored(std::string_view cid) {
    auto entry = synced.find(std::string(cid));
    const Json* row = find(cid);
    if (entry == synced.end() || !row) return;
    // Only the digest moves on; the record id and seq stay as they were last stored.
    entry->second.text = digest_of(history::msg_hash(*row));
}

std::string State::cid_of_record(std::string_view record_id) const {
    // The map is keyed by cid, so finding a record id means walking its entries.
    for (const auto& [cid, entry] : synced)
        if (entry.record_id == record_id) return cid;
    return {};
}

// ---- Thread --------------------------------------------------------------------------------

std::shared_ptr<Thread> Thread::create(std::shared_ptr<Store> store, std::string device, ThreadSpec spec,
                                       std::shared_ptr<CreateBudget> budget, ThreadOptions options) {
    // make_shared needs a public constructor; Token can be named only inside the class, which
    // keeps create the way in.
    auto body = std::make_shared<Thread>(Token{}, std::move(store), std::move(device), std::move(spec), std::move(budget),
                                         std::move(options));
    // Read before body moves into the deleter. make_shared has already tied shared_from_this to
    // body, and the second shared_ptr below does not change that while body lives. Guards and
    // coroutines therefore hold the body and never put off the drop.
    Thread* raw = body.get();
    // The handle's own count tells when the thread goes; the body lives on in whatever still
    // runs for it (the persister's last pass) and goes with the last of those.
    return std::shared_ptr<Thread>(raw, [body = std::move(body)](Thread* thread) mutable {
        // The drop is announced while body still keeps the object alive; the reset after it may
        // destroy the thread.
        thread->dropped();
        body.reset();
    });
}

Thread::Thread(Token, std::shared_ptr<Store> store, std::string device, ThreadSpec spec, std::shared_ptr<CreateBudget> budget,
               ThreadOptions options)
    : store_(std::move(store)),
      device_(std::move(device)),
      spec_(std::move(spec)),
      budget_(std::move(budget)),
      timings_(std::move(options.timings)),
      clock_(std::move(options.clock)),
      log_(std::move(options.log)) {}

Thread::~Thread() = default;

void Thread::dropped() noexcept {
    // Set before the notifications, so that whoever they wake finds the thread dropped.
    dropped_.store(true);
    wake_.notify_one();
    gone_.notify_waiters();
    std::shared_ptr<rt::asio::steady_timer> paused;
    {
        std::lock_guard lock(pause_mutex_);
        // Moved out so that the cancel is posted without holding pause_mutex_. The posted function
        // holds its own handle, which keeps the timer alive until it has run.
        paused = std::move(pause_timer_);
    }
    // A timer is used on its own executor only (the persister's strand).
    if (paused) rt::asio::post(paused->get_executor(), [paused] { paused->cancel(); });
}

void Thread::write_log(std::string_view line) const {
    if (log_) log_(line);
    else log_line(line);
}

void Thread::persist() noexcept { wake_.notify_one(); }

// A coroutine does not keep its object alive while suspended. The public methods therefore start
// static ones that take the body as a parameter, which lives in the coroutine's frame.
rt::Task<StateGuard> Thread::lock() { return lock_on(shared_from_this()); }

rt::Task<StateGuard> Thread::lock_on(std::shared_ptr<Thread> self) {
    auto guard = co_await self->state_mutex_.lock();
    // Taken before the next line moves self away.
    State* state = &self->state_;
    co_return StateGuard(std::move(self), std::move(guard), state);
}

std::optional<StateGuard> Thread::try_lock() {
    auto guard = state_mutex_.try_lock();
    if (!guard) return std::nullopt;
    return StateGuard(shared_from_this(), std::move(*guard), &state_);
}

std::size_t Thread::lock_waiting() const { return state_mutex_.waiting(); }

StateGuard& StateGuard::operator=(StateGuard&& other) noexcept {
    if (this != &other) {
        // The id must be published while thread_ and state_ still name the old thread, as the
        // lines below overwrite them; a defaulted assignment would skip this.
        publish_name();
        thread_ = std::move(other.thread_);
        guard_ = std::move(other.guard_);
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

void StateGuard::publish_name() noexcept {
    // Runs before guard_ lets go, so the id is read under the state lock. A guard that is empty,
    // moved from or unlocked has no thread and publishes nothing.
    if (thread_ && state_) thread_->keep_name(state_->session_id);
}

void Thread::keep_name(const std::string& id) noexcept {
    std::lock_guard lock(name_mutex_);
    // Every release of a StateGuard comes through here, and the id seldom differs, so comparing
    // first saves the copy.
    if (name_ != id) name_ = id;
}

std::string Thread::session_id_now() const {
    std::lock_guard lock(name_mutex_);
    return name_;
}

rt::Task<std::string> Thread::session_id() { return session_id_on(shared_from_this()); }

rt::Task<std::string> Thread::session_id_on(std::shared_ptr<Thread> self) {
    // A plain lock is enough for reading: the id cannot change here, so there is nothing to
    // publish. The result is copied out before guard goes.
    auto guard = co_await self->state_mutex_.lock();
    co_return self->state_.session_id;
}

rt::Task<replay::Replay> Thread::replay() { return replay_on(shared_from_this()); }

rt::Task<replay::Replay> Thread::replay_on(std::shared_ptr<Thread> self) {
    auto guard = co_await self->state_mutex_.lock();
    // The replay is built from the rows in place, with no suspension, before guard lets go; other
    // users of the state wait that long.
    co_return replay::replay_rows(self->state_.rows, std::nullopt);
}

}  // namespace vesparol_agent_host::chat::thread
