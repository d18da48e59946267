// Recall speed on a large store: fills a store in a temporary folder with 100,000 memories made
// from an ordinary English vocabulary, then times retrieve_context for three-word queries with
// limit 8. Reports the insert rate of the fill and the median, 95th percentile and worst time of
// one recall. Everything is generated deterministically; nothing is downloaded.
//
// Last, the time of deleting one memory from that store: the delete merges the full-text index
// into one segment and empties the log, so that the removed words leave the files; the work grows
// with the size of the index.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/memory/tavrix_memory.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMemories = 100'000;
// This is also the exact result size run_recall demands, so a recall that returns fewer memories
// ends the benchmark with an error.
constexpr std::size_t kRecallLimit = 8;

// Common English words, roughly most frequent first.
constexpr std::string_view kBaseWords = R"(
the of and to in is you that it he was for on are as with his they at be this have from or
one had by word but not what all were we when your can said there use an each which she do
how their if will up other about out many then them these so some her would make like him
into time has look two more write go see number no way could people my than first water been
call who oil its now find long down day did get come made may part over new sound take only
little work know place year live me back give most very after thing our just name good
sentence man think say great where help through much before line right too mean old any same
tell boy follow came want show also around form three small set put end does another well
large must big even such because turn here why ask went men read need land different home us
move try kind hand picture again change off play spell air away animal house point page
letter mother answer found study still learn should america world high every near add food
between own below country plant last school father keep tree never start city earth eye
light thought head under story saw left few while along might close something seem next hard
open example begin life always those both paper together got group often run important until
children side feet car mile night walk white sea began grow took river four carry state once
book hear stop without second later miss idea enough eat face watch far indian real almost
let above girl sometimes mountain cut young talk soon list song being leave family body
music color stand sun question fish area mark dog horse birds problem complete room knew
since ever piece told usually didn friends easy heard order red door sure become top ship
across today during short better best however low hours black products happened whole
measure remember early waves reached listen wind rock space covered fast several hold
himself toward five step morning passed vowel true hundred against pattern numeral table
north slowly money map farm pulled draw voice seen cold cried plan notice south sing war
ground fall king town unit figure certain field travel wood fire upon done english road half
ten fly gave box finally wait correct oh quickly person became shown minutes strong verb
stars front feel fact inches street decided contain course surface produce building ocean
class note nothing rest carefully scientists inside wheels stay green known island week less
machine base ago stood plane system behind ran round boat game force brought understand warm
common bring explain dry though language shape deep thousands yes clear equation yet
government filled heat full hot check object am rule among noun power cannot able six size
dark ball material special heavy fine pair circle include built cant matter square syllables
perhaps bill felt suddenly test direction center farmers ready anything divided general
energy subject europe moon region return believe dance members picked simple cells paint
mind love cause rain exercise eggs train blue wish drop developed window difference distance
heart sit sum summer wall forest probably legs sat main winter wide written length reason
kept interest arms brother race present beautiful store job edge past sign record finished
discovered wild happy beside gone sky glass million west lay weather root instruments meet
third months paragraph raised represent soft whether clothes flowers shall teacher held
describe drive cross speak solve appear metal son either ice sleep village factors result
jumped snow ride care floor hill pushed baby buy century outside everything tall already
instead phrase soil bed copy free hope spring case laughed nation quite type themselves
temperature bright lead everyone method section lake consonant within dictionary hair age
amount scale pounds although per broken moment tiny possible gold milk quiet natural lot
stone act build middle speed count cat someone sail rolled bear wonder smiled angle fraction
africa killed melody bottom trip hole poor lets fight surprise french died beat exactly
remain dress iron couldnt fingers row least catch climbed wrote shouted continued itself
else plains gas england burning design joined foot law ears grass youre grew skin valley
cents key president brown trouble cool cloud lost sent symbols wear bad save experiment
engine alone drawing east pay single touch information express mouth yard equal decimal
yourself control practice report straight rise statement stick party seeds suppose woman
coast bank period wire choose clean visit bit whose received garden please strange caught
fell team god captain direct ring serve child desert increase history cost maybe business
separate break uncle hunting flow lady students human art feeling supply corner electric
insects crops tone hit sand doctor provide thus wont cook bones tail board modern compound
mine wasnt fit addition belong safe soldiers guess silent trade rather compare crowd poem
enjoy elements indicate except expect flat seven interesting sense string blow famous value
wings movement pole exciting branches thick blood lie spot bell fun loud consider suggested
thin position entered fruit tied rich dollars send sight chief japanese stream planets
rhythm eight science major observe tube necessary weight meat lifted process army hat
property particular swim terms current park sell shoulder industry wash block spread cattle
wife sharp company radio action capital factories settled yellow isnt southern truck fair
printed wouldnt ahead chance born level triangle molecules france repeated column western
church sister oxygen plural various agreed opposite wrong chart prepared pretty solution
fresh shop suffix especially shoes actually nose afraid dead sugar adjective fig office huge
gun similar death score forward stretched experience rose allow fear workers washington
greek women bought led march northern create british difficult match win doesnt steel total
deal determine evening nor rope cotton apple details entire corn substances smell tools
conditions cows track arrived located sir seat division effect underline view anger meeting
appointment dentist wifi password birthday reminder grocery pharmacy invoice calendar coffee
breakfast lunch dinner email phone laptop printer internet schedule project deadline budget
client manager holiday flight hotel ticket passport medicine allergy vitamin running yoga
swimming cycling football tennis chess guitar piano violin movie series podcast novel
magazine recipe pasta pizza salad soup chicken vegetables cheese bread butter tea juice wine
beer cousin neighbour colleague friend partner daughter husband grandmother grandfather
nephew niece student lawyer engineer nurse artist writer designer developer musician actor
driver farmer pilot chef baker cleaner plumber electrician mechanic carpenter painter
gardener photographer journalist editor translator accountant banker cashier receptionist
secretary assistant director minister mayor judge police officer soldier sailor monday
tuesday wednesday thursday friday saturday sunday january february april june july august
september october november december afternoon weekend tonight tomorrow yesterday late quick
slow favourite prefer remind forget rarely daily weekly monthly yearly kitchen bedroom
bathroom garage balcony chair sofa lamp mirror carpet curtain shelf drawer closet fridge
oven stove microwave kettle toaster blender dishwasher washing vacuum charger battery cable
keyboard mouse screen monitor speaker headphones camera tablet wallet keys umbrella backpack
jacket sweater shirt trousers jeans boots socks scarf gloves glasses necklace bracelet
perfume soap shampoo toothbrush towel blanket pillow mattress
)";

// The base words followed by regular inflections of each (plural or third person, past, -ing),
// a vocabulary of a few thousand forms.
std::vector<std::string> make_vocabulary() {
  // Splits the word list on spaces and newlines, keeping its order, because a word's position
  // later decides how often it is drawn. The list ends in a newline, so the last search for a word
  // start finds nothing and leaves the loop.
  std::vector<std::string> base;
  for (std::size_t pos = 0; pos < kBaseWords.size();) {
    const std::size_t start = kBaseWords.find_first_not_of(" \n", pos);
    if (start == std::string_view::npos) break;
    // The search gives npos when a word runs up to the end of the text; the clamp to size() then
    // keeps both the length and the next position in range.
    const std::size_t end = std::min(kBaseWords.find_first_of(" \n", start), kBaseWords.size());
    base.emplace_back(kBaseWords.substr(start, end - start));
    pos = end;
  }
  std::vector<std::string> words = base;
  auto is_vowel = [](char c) { return std::string_view("aeiou").find(c) != std::string::npos; };
  for (const std::string& w : base) {
    // Words of one or two letters, such as "of", get no inflections. The limit also guarantees
    // that the second-last letter read below exists.
    if (w.size() < 3) continue;
    const char last = w.back();
    // A final e is kept for two forms and dropped for the third: "move" gives "moves", "moved" and
    // "moving".
    if (last == 'e') {
      words.push_back(w + "s");
      words.push_back(w + "d");
      words.push_back(w.substr(0, w.size() - 1) + "ing");
    } else if (last == 'y' && !is_vowel(w[w.size() - 2])) {
      // Only a y after a consonant changes: "carry" gives "carries", "carried" and "carrying",
      // while "play" falls through to the last branch and gives "plays", "played" and "playing".
      const std::string stem = w.substr(0, w.size() - 1);
      words.push_back(stem + "ies");
      words.push_back(stem + "ied");
      words.push_back(w + "ing");
    } else {
      // The choice looks at the last letter alone, so "wash" gives "washes" and "north" gives
      // "northes". The forms only have to serve as vocabulary, not be correct English.
      words.push_back(w + (last == 's' || last == 'h' || last == 'x' ? "es" : "s"));
      words.push_back(w + "ed");
      words.push_back(w + "ing");
    }
  }
  // Only the added forms are sorted and stripped of duplicates; the base words in front keep their
  // frequency order, on which the Zipf weights rest. Sorting must come first, since std::unique
  // removes only neighbouring duplicates. A form that is also a base word, such as "keys", stays
  // in both parts.
  std::ranges::sort(words.begin() + static_cast<std::ptrdiff_t>(base.size()), words.end());
  words.erase(std::unique(words.begin() + static_cast<std::ptrdiff_t>(base.size()), words.end()),
              words.end());
  return words;
}

// Draws words with Zipf-like frequencies (the word of rank r has weight 1 / (r + 1)), as in
// running text, or uniformly from the whole vocabulary.
class WordSource {
 public:
  // Builds the vocabulary first, then one weight per word, so zipf_ can yield only valid indices
  // into words_. The same seed repeats the same draws with the same standard library.
  explicit WordSource(std::uint64_t seed) : words_(make_vocabulary()), rng_(seed) {
    std::vector<double> weights(words_.size());
    // Adding 1 avoids dividing by zero at rank 0. The weights run 1, 0.5, 0.333 and so on, and
    // need not sum to 1 because discrete_distribution normalises them.
    for (std::size_t r = 0; r < weights.size(); ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
    zipf_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  // The reference points into words_, so it lasts as long as this source. Each draw advances the
  // one shared engine, so adding, removing or reordering calls changes everything drawn
  // afterwards.
  const std::string& zipf() { return words_[zipf_(rng_)]; }
  const std::string& uniform() { return words_[rng_() % words_.size()]; }
  // Gives a value from 0 to n - 1; n must not be 0, as a remainder by zero is undefined.
  std::size_t below(std::size_t n) { return rng_() % n; }
  [[nodiscard]] std::size_t vocabulary_size() const { return words_.size(); }

  // Joins Zipf-drawn words with spaces, so "the", "of", "and" become "The of and." with a capital
  // and a full stop. Zero words give just "."; the stop is added before out[0] is touched, so the
  // string is never empty there.
  std::string sentence(std::size_t words) {
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) out += ' ';
      out += zipf();
    }
    out += '.';
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
  }

 private:
  std::vector<std::string> words_;
  std::mt19937_64 rng_;
  std::discrete_distribution<std::size_t> zipf_;
};

// The filled store, shared by every benchmark of this program.
struct FilledStore {
  tavrix::testing::TempDir dir;
  // Empty until the open in filled_store has succeeded; the benchmarks use it without a null check
  // because that function aborts on failure.
  std::unique_ptr<tavrix::memory::TavrixMemory> store;
  // Measured once during the fill and copied into the counters of both recall benchmarks.
  double inserts_per_second = 0;
  std::size_t vocabulary = 0;
};

// Opens and fills the store on the first call and returns the same object afterwards. The first
// caller pays for the whole fill, so call it before the timing loop. A failed open or insert
// aborts the program, since no benchmark here can run on a partly filled store.
FilledStore& filled_store() {
  static FilledStore* filled = [] {
    auto* f = new FilledStore();
    auto opened =
        tavrix::memory::TavrixMemory::open(f->dir / "tavrix_memory.sqlite", f->dir / "memory.key");
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
      std::abort();
    }
    f->store = std::make_unique<tavrix::memory::TavrixMemory>(std::move(*opened));
    // The queries use seeds 7 and 8 and the delete benchmark 9, so they draw from the same
    // vocabulary without replaying the sequence that made the memories.
    WordSource source(42);
    f->vocabulary = source.vocabulary_size();
    // The lengths of these two arrays are repeated as below(5) and below(7) in the store call;
    // change them together. The repeated 0.9 makes that importance come up three times in seven.
    const char* categories[] = {"fact", "note", "preference", "learned_preference", "task"};
    const float importances[] = {0.9F, 0.9F, 0.9F, 0.95F, 0.8F, 0.7F, 0.5F};
    const auto start = Clock::now();
    for (int i = 0; i < kMemories; ++i) {
      std::string tags = source.zipf();
      // Adds zero, one or two more tags to the first, separated by commas without spaces, as in
      // "water,time,house". A word may repeat within one list.
      for (std::size_t t = source.below(3); t > 0; --t) tags.append(",").append(source.zipf());
      std::string content = source.sentence(6 + source.below(10));
      // The first sentence has 6 to 15 words. About one memory in three gets a second one of 4 to
      // 11, so a text runs from 6 to 26 words.
      if (source.below(3) == 0) content.append(" ").append(source.sentence(4 + source.below(8)));
      auto stored = f->store->store_memory(categories[source.below(5)], tags,
                                           importances[source.below(7)], content);
      if (!stored) {
        std::fprintf(stderr, "store failed: %s\n", stored.error().message().c_str());
        std::abort();
      }
    }
    // The span covers the whole loop, so making the random text counts towards the insert rate:
    // 100,000 memories in 50 s would read as 2,000 per second.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f->inserts_per_second = kMemories / seconds;
    return f;
  }();
  return *filled;
}

// Zipf queries lean towards the words most frequent in the stored texts; Uniform gives each
// vocabulary position the same chance, so most of its words are much rarer there.
enum class QueryWords { Zipf, Uniform };

// Times one recall per iteration over a fixed set of three-word queries and reports the median,
// 95th percentile and worst single call in milliseconds.
void run_recall(benchmark::State& state, QueryWords kind) {
  // Fetched ahead of the loop, so that a first call's fill is not timed as a recall.
  FilledStore& filled = filled_store();
  WordSource source(kind == QueryWords::Zipf ? 7 : 8);
  std::vector<std::string> queries;
  // The queries are made in advance to keep the random draws out of the measured time. With 2,000
  // iterations, each of the 500 is used four times.
  for (int i = 0; i < 500; ++i) {
    std::string query;
    for (int w = 0; w < 3; ++w) {
      if (w > 0) query.push_back(' ');
      query.append(kind == QueryWords::Zipf ? source.zipf() : source.uniform());
    }
    queries.push_back(query);
  }
  std::vector<double> millis;
  std::size_t next = 0;
  for (auto _ : state) {
    // Each call is timed separately because the library's own figure is an average over the
    // iterations, which would hide slow single calls.
    const auto start = Clock::now();
    auto recalled = filled.store->retrieve_context(queries[next++ % queries.size()], kRecallLimit);
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // A short result counts as a failure, so the reported times are for recalls that delivered all
    // eight memories. The loop must be left after SkipWithError.
    if (!recalled || recalled->size() != kRecallLimit) {
      state.SkipWithError("recall failed");
      break;
    }
    benchmark::DoNotOptimize(recalled);
  }
  // The counters below pick samples by position, which works only on sorted times. The empty check
  // guards those reads and back().
  std::ranges::sort(millis);
  if (millis.empty()) return;
  // With 2,000 samples this is index 1000, the upper of the two middle values; the 95th percentile
  // is index 1900 and the worst is index 1999.
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["p95_ms"] = millis[millis.size() * 95 / 100];
  state.counters["max_ms"] = millis.back();
  state.counters["memories"] = kMemories;
  state.counters["inserts_per_s"] = filled.inserts_per_second;
  state.counters["vocabulary"] = static_cast<double>(filled.vocabulary);
}

void BM_RecallZipfWords(benchmark::State& state) {
  run_recall(state, QueryWords::Zipf);
}
void BM_RecallUniformWords(benchmark::State& state) {
  run_recall(state, QueryWords::Uniform);
}

// Stores a memory and times its delete_memory, once per iteration.
void BM_DeleteFromFilledStore(benchmark::State& state) {
  // This is the same store the recalls use. Each iteration adds one memory and deletes it again,
  // so the number of memories is back at 100,000 after each successful round.
  FilledStore& filled = filled_store();
  WordSource source(9);
  std::vector<double> millis;
  for (auto _ : state) {
    // Storing the memory is preparation and is kept out of the library's time. Timing resumes
    // before the result is checked, so the early exit also leaves the loop with the timer running.
    state.PauseTiming();
    auto stored = filled.store->store_memory("note", source.zipf(), 0.9F, source.sentence(12));
    state.ResumeTiming();
    if (!stored) {
      state.SkipWithError("store failed");
      break;
    }
    const auto start = Clock::now();
    auto deleted = filled.store->delete_memory(stored->id);
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Two outcomes end the run: the call returns an error, or it succeeds but yields false.
    if (!deleted || !*deleted) {
      state.SkipWithError("delete failed");
      break;
    }
  }
  std::ranges::sort(millis);
  if (millis.empty()) return;
  // With 15 samples this is index 7, the exact middle. A 95th percentile would add nothing: 15 *
  // 95 / 100 is index 14, the same sample as the maximum.
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
  state.counters["memories"] = kMemories;
}

// The fixed iteration count sets the number of samples behind the percentiles, whatever the speed
// of the machine.
BENCHMARK(BM_RecallZipfWords)->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallUniformWords)->Iterations(2000)->Unit(benchmark::kMillisecond);
// Registered last because benchmarks run in registration order by default: the deletes rework the
// index, so the recalls should see the store as the fill left it. The small count suits an
// operation whose cost grows with the index.
BENCHMARK(BM_DeleteFromFilledStore)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
