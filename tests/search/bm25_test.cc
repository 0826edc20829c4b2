// BM25 scoring and ranking. Expected scores are worked out by hand below
// and recomputed with the same grouping of separately rounded operations,
// then compared bit for bit with what the scoring step produced; the rank
// order is checked through lexora_search.
#include <functional>
#include <string>
#include <vector>

#include "search_test_util.h"

namespace {

struct IdfCase {
  double n;
  uint32_t df;
  double approx;  // ln((n - df + 0.5) / (df + 0.5) + 1)
};

struct PostingCase {
  double tf, dl, avgdl, idf;
  double approx;  // idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl / avgdl))
};

TEST(Bm25, FormulaPiecesAreBitExact) {
  const IdfCase idfs[] = {
      {3, 2, 0.47000362924573563},  // ln(1.5 / 2.5 + 1) = ln 1.6
      {5, 5, 0.0870113769896297},   // ln(0.5 / 5.5 + 1) = ln(12/11): in every document
      {2, 1, 0.6931471805599453},   // ln(1.5 / 1.5 + 1) = ln 2
      {2, 2, 0.1823215567939546},   // ln 1.2
      {3, 1, 0.9808292530117263},   // ln(2.5 / 1.5 + 1) = ln(8/3)
      {1, 5, 0.0},                  // ln(-3.5 / 5.5 + 1) < 0: clamped
      {1e6, 1, 13.41004644985561},    // ln(999999.5 / 1.5 + 1)
  };
  for (const IdfCase &c : idfs) {
    double expected = RefIdf(c.n, c.df);
    EXPECT_EQ(Bits(lxr_idf(c.n, c.df)), Bits(expected)) << c.n << "/" << c.df;
    EXPECT_NEAR(expected, c.approx, 1e-15) << c.n << "/" << c.df;
  }
  const double ln16 = RefIdf(3, 2);
  const PostingCase postings[] = {
      // q = 3 / (10/3) = 0.9 -> 0.675 -> 0.925 -> 1.11 -> 2.11; c = 2.2 / 2.11 * ln 1.6
      {1, 3, 10.0 / 3, ln16, 0.4900511774126154},
      // q = 1.5 -> 1.125 -> 1.375 -> 1.65 -> 3.65; c = 4.4 / 3.65 * ln 1.6
      {2, 5, 10.0 / 3, ln16, 0.5665797174469143},
      // q = 1 -> 0.75 -> 1 -> 1.2 -> 2.2; c = 2.2 / 2.2 * idf = idf
      {1, 1, 1, 0.9808292530117263, 0.9808292530117263},
      // q = 4/3 -> 1 -> 1.25 -> 1.5 -> 2.5; c = 0.88 * ln 1.2
      {1, 4, 3, 0.1823215567939546, 0.16044296997868007},
      {3, 4, 2.6, 0.0870113769896297, 0.12258745723662118},
  };
  for (const PostingCase &c : postings) {
    double expected = RefContribution(c.tf, c.dl, c.avgdl, c.idf);
    EXPECT_EQ(Bits(lxr_bm25(c.tf, c.dl, c.avgdl, c.idf)), Bits(expected)) << c.tf << "/" << c.dl;
    EXPECT_NEAR(expected, c.approx, 1e-15) << c.tf << "/" << c.dl;
  }
}

struct RankCase {
  const char *name;
  const char *docs;   // one batch
  const char *query;
  std::vector<std::string> order;  // expected hit ids, best first
  std::function<std::map<std::string, double>()> scores;
};

class Bm25Ranking : public LibraryTest {};

TEST_F(Bm25Ranking, ScoresAndOrderMatchHandComputation) {
  const RankCase cases[] = {
      {"tf and length",
       // a: a red fox (3), b: b red red fox jumps (5), c: c blue (2).
       // N = 3, avgdl = 10/3; df(red) = 2.
       R"([{"id":"a","body":"red fox"},{"id":"b","body":"red red fox jumps"},{"id":"c","body":"blue"}])",
       "red", {"b", "a"},
       [] {
         double idf = RefIdf(3, 2);
         return std::map<std::string, double>{{"a", RefContribution(1, 3, 10.0 / 3, idf)},
                                              {"b", RefContribution(2, 5, 10.0 / 3, idf)}};
       }},
      {"two terms sum in query order",
       R"([{"id":"a","body":"red fox"},{"id":"b","body":"red red fox jumps"},{"id":"c","body":"blue"}])",
       // a: 2 * 0.4901 = 0.9801; b: 2.2 / 2.65 * ln 1.6 + 0.5666 = 0.3902 + 0.5666.
       "fox red", {"a", "b"},
       [] {
         double idf = RefIdf(3, 2);  // fox and red are both in a and b
         double avgdl = 10.0 / 3;
         return std::map<std::string, double>{
             {"a", RefSum({RefContribution(1, 3, avgdl, idf), RefContribution(1, 3, avgdl, idf)})},
             {"b", RefSum({RefContribution(1, 5, avgdl, idf), RefContribution(2, 5, avgdl, idf)})}};
       }},
      {"title doubles the whole contribution",
       // a: a red (2), b: b red [title] (2), c: c red red red [title] (4, tf 3),
       // d: name is the title field, so its later "title" is ordinary (3),
       // e: e red [name] (2). N = 5, avgdl = 13/5, df = 5: idf = ln(12/11).
       // c = 2 * 0.1226 > b = e = 2 * 0.0961 > a = 0.0961 > d = 0.0819.
       R"([{"id":"a","body":"red"},{"id":"b","title":"red"},)"
       R"({"id":"c","title":"red","body":"red red"},{"id":"d","name":"x","title":"red"},)"
       R"({"id":"e","name":"red"}])",
       "red", {"c", "b", "e", "a", "d"},
       [] {
         double idf = RefIdf(5, 5);
         double avgdl = 13.0 / 5;
         return std::map<std::string, double>{{"a", RefContribution(1, 2, avgdl, idf)},
                                              {"b", RefContribution(1, 2, avgdl, idf, true)},
                                              {"c", RefContribution(3, 4, avgdl, idf, true)},
                                              {"d", RefContribution(1, 3, avgdl, idf)},
                                              {"e", RefContribution(1, 2, avgdl, idf, true)}};
       }},
      {"equal scores rank in insertion order",
       R"([{"id":"z","t":"red"},{"id":"y","t":"red"},{"id":"x","t":"red"}])", "red",
       {"z", "y", "x"},
       [] {
         double c = RefContribution(1, 2, 2, RefIdf(3, 3));
         return std::map<std::string, double>{{"z", c}, {"y", c}, {"x", c}};
       }},
      {"a repeated token counts each time",
       // N = 2, avgdl = 2, df = 1: idf = ln 2 and c = 2.2 / 2.2 * ln 2 = ln 2.
       R"([{"id":"a","t":"blue"},{"id":"b","t":"red"}])", "red red blue", {"b", "a"},
       [] {
         double c = RefContribution(1, 2, 2, RefIdf(2, 1));
         return std::map<std::string, double>{{"a", c}, {"b", RefSum({c, c})}};
       }},
      {"fewer tokens rank higher, a term in every document still scores",
       // N = 2, avgdl = 3, idf = ln 1.2 > 0; a: 0.88 * idf, b: 2.2 / 1.9 * idf.
       R"([{"id":"a","t":"red x y"},{"id":"b","t":"red"}])", "red", {"b", "a"},
       [] {
         double idf = RefIdf(2, 2);
         return std::map<std::string, double>{{"a", RefContribution(1, 4, 3, idf)},
                                              {"b", RefContribution(1, 2, 3, idf)}};
       }},
      {"avgdl is at least 1",
       // Ids made of separators give no tokens: 1 token over 3 documents,
       // avgdl = 1/3 raised to 1, so c = idf = ln(8/3) (not 0.55 * idf).
       R"([{"id":"!","t":"red"},{"id":"?"},{"id":"."}])", "red", {"!"},
       [] {
         return std::map<std::string, double>{{"!", RefContribution(1, 1, 1, RefIdf(3, 1))}};
       }},
  };
  for (const RankCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(lexora_index_create("r", nullptr), 0);
    ASSERT_GT(lexora_documents_add("r", c.docs), 0) << lexora_last_error();
    ExpectSameScores(Scores("r", c.query), c.scores());
    std::string result = Search("r", c.query);
    EXPECT_EQ(HitIds(result), c.order);
    EXPECT_EQ(TotalHits(result), static_cast<int64_t>(c.order.size()));
    ASSERT_EQ(lexora_index_delete("r"), 0);
  }
}

TEST_F(Bm25Ranking, StatisticsFollowLiveDocuments) {
  ASSERT_EQ(lexora_index_create("r", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("r", R"([{"id":"!","t":"red"},{"id":"?"},{"id":"."}])"), 3);
  lxr_search_stats stats = lxr_collection_stats(lxr_index_find("r"), s_engine);
  EXPECT_EQ(stats.n, 3.0);
  EXPECT_EQ(stats.avgdl, 1.0);
  // A deleted document leaves N and the lengths; a replacement keeps the
  // slot, so ties still follow first insertion.
  ASSERT_EQ(lexora_documents_add("r", R"([{"id":"a","t":"red red"},{"id":"b","t":"red red"}])"), 2);
  ASSERT_EQ(lexora_document_delete("r", "?"), 0);
  ASSERT_EQ(lexora_documents_add("r", R"({"id":"!","t":"red red","u":"v"})"), 1);
  ASSERT_EQ(lexora_documents_add("r", R"({"id":"!","t":"red red"})"), 1);
  stats = lxr_collection_stats(lxr_index_find("r"), s_engine);
  EXPECT_EQ(stats.n, 4.0);
  EXPECT_EQ(stats.avgdl, 2.0);  // (! 2 + . 0 + a 3 + b 3) / 4
  double c = RefContribution(2, 3, 2, RefIdf(4, 3));
  ExpectSameScores(Scores("r", "red"),
                   {{"!", RefContribution(2, 2, 2, RefIdf(4, 3))}, {"a", c}, {"b", c}});
  EXPECT_EQ(HitIds(Search("r", "red")), (std::vector<std::string>{"!", "a", "b"}));
}

// A live document whose stored text does not parse has no postings, yet it
// counts in N. Such a text only comes from the stored files.
TEST_F(Bm25Ranking, UnparsableLiveDocumentCountsInN) {
  ASSERT_EQ(lexora_index_create("r", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("r", R"([{"id":"a","t":"red"},{"id":"b","t":"blue"}])"), 2);
  lexora_cleanup();
  std::string docs = ReadFile(dir_.file("r/docs.json"));
  ASSERT_EQ(docs.back(), ']');
  docs.pop_back();
  WriteFile(dir_.file("r/docs.json"), docs + R"(,{"__id":"bad","raw":"{\"t\":\"red\""}])");
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  EXPECT_STREQ(lexora_document_get("r", "bad"), R"({"t":"red")");
  // N = 3, avgdl = 4/3, idf = ln(8/3); a: q = 1.5 -> 1.375 -> 1.65 -> 2.65.
  ExpectSameScores(Scores("r", "red"), {{"a", RefContribution(1, 2, 4.0 / 3, RefIdf(3, 1))}});
  std::string result = Search("r", "red");
  EXPECT_EQ(HitIds(result), std::vector<std::string>{"a"});
  EXPECT_EQ(TotalHits(result), 1);
}

}  // namespace
