/*
 * Runs Rnd, ValidateCC and DecodeCC through the expression evaluator, and decode_cc directly, on
 * card texts made by encode_card. DecodeCC has two results, the text and a variable, so its tests
 * read the variable back with a further expression. The draws of Rnd cannot be foretold: its tests
 * check the length of the printed number and how many draws differ.
 */
#include "functions/random_cards.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "functions/function_test_support.h"
#include "platform/locks.h"
#include "runtime/card_code.h"
#include "template/variables.h"
#include "tests/support/card_encoder.h"

namespace vyx {
namespace {

using test::encode_card;

class RandomCardsTest : public test::FunctionTest {
 protected:
  // Rnd draws under a process lock, so the locks are set up before a test evaluates it.
  RandomCardsTest() { init_process_locks(); }
};

TEST_F(RandomCardsTest, ValidateCC) {
  // Doubling starts at the digit beside the check digit and takes every second one leftwards. In
  // the first case the 4 counts 8, so the check digit is 10 - 8 = 2; in a number of fifteen digits
  // the leading 4 counts once and asks for 6.
  const test::FunctionCase cases[] = {
      {"visa", "#ValidateCC(4000000000000002)#", "2"},
      {"wrong check digit", "#ValidateCC(4000000000000001)#", "0"},
      {"fifteen digits with 3", "#ValidateCC(300000000000007)#", "1"},
      {"sixteen with 3", "#ValidateCC(3000000000000004)#", "9"},
      {"with 5", "#ValidateCC(5000000000000009)#", "3"},
      {"with 6011", "#ValidateCC(6011000000000004)#", "4"},
      {"fifteen with 4", "#ValidateCC(400000000000006)#", "2"},
      {"empty", "#ValidateCC(\"\")#", "0"},
      {"short", "#ValidateCC(12345)#", "0"},
      {"dashes", "#ValidateCC(\"4000-0000-0000-02\")#", "0"},
      {"a letter where a digit sums right", "#ValidateCC(\"40000000000000:2\")#", "0"},
  };
  expect_values(cases);
}

TEST_F(RandomCardsTest, DecodeCC) {
  const std::string good = encode_card("4000000000000002", '7', 3);
  std::string broken = good;
  // A different symbol at one place decodes to a different digit there, which shifts the digit sum
  // by 1 to 9, so the first check symbol cannot agree.
  broken[5] = broken[5] == '1' ? '2' : '1';
  set_variable(ctx, "good", good, 0);
  set_variable(ctx, "broken", broken, 0);
  EXPECT_EQ(eval("#DecodeCC(good, ##ok##)#"), "4000000000000002");
  EXPECT_EQ(eval("#ok#"), "1");
  EXPECT_EQ(eval("#DecodeCC(broken, ##ok##)#"), "");
  EXPECT_EQ(eval("#ok#"), "0");
  EXPECT_EQ(eval("#DecodeCC(\"12\", ##ok[2]##)#"), "");
  EXPECT_EQ(eval("#ok[2]#"), "0");
  // Without its marks the second argument is no variable reference: the call fails instead of
  // giving an empty text.
  EXPECT_EQ(eval("#DecodeCC(good, ok)#"), "<fail>");
}

TEST_F(RandomCardsTest, DecodeWithEveryKeyAndTheConfiguredTable) {
  for (int key = 0; key < 10; ++key) {
    std::string text = encode_card("12345", '0', key);
    EXPECT_TRUE(decode_cc(text, kDefaultCardCode)) << key;
    EXPECT_EQ(text, "12345");
  }
  // With this table each symbol stands for itself: 94444454 has the key 4 and decodes to 5987655,
  // that is lead 5, body 9876 and the check digits 5 and 5.
  std::string other = encode_card("9876", '5', 4, "0123456789");
  // decode_cc overwrites its text on success, so the second table needs a copy.
  std::string copy = other;
  EXPECT_TRUE(decode_cc(other, "0123456789"));
  EXPECT_EQ(other, "9876");
  EXPECT_FALSE(decode_cc(copy, kDefaultCardCode));
  load_config("[Admin]\nCardCodePassword=0123456789\n");
  set_variable(ctx, "text", encode_card("9876", '5', 4, "0123456789"), 0);
  EXPECT_EQ(eval("#DecodeCC(text, ##ok##)#"), "9876");
}

TEST_F(RandomCardsTest, AnInvalidCardCodeKeepsTheBuiltInOne) {
  load_config("[Admin]\nCardCodePassword=1123456789\n");
  EXPECT_NE(log().find("Warning: CardCodePassword is not ten different digits"), std::string::npos);
  EXPECT_EQ(log().find("1123456789"), std::string::npos);
  set_variable(ctx, "text", encode_card("42", '1', 9), 0);
  EXPECT_EQ(eval("#DecodeCC(text, ##ok##)#"), "42");
}

TEST_F(RandomCardsTest, Rnd) {
  const std::string two = eval("#Rnd(2)#");
  ASSERT_EQ(two.size(), 4u) << two;
  // A draw of 0.995 or more rounds up to "1.00", as a draw below 0.5 prints "0" with no decimals.
  EXPECT_TRUE(two.substr(0, 2) == "0." || two == "1.00") << two;
  // A negative count becomes 1 and a count above 12 becomes 12; the leading digit and the point
  // add two characters.
  EXPECT_EQ(eval("#Rnd(-5)#").size(), 3u);
  EXPECT_EQ(eval("#Rnd(20)#").size(), 14u);
  EXPECT_EQ(eval("#Rnd(2.6)#").size(), 5u);
  EXPECT_EQ(eval("#Rnd(2.5)#").size(), 4u);
  const std::string zero = eval("#Rnd(0)#");
  EXPECT_TRUE(zero == "0" || zero == "1") << zero;
  EXPECT_EQ(eval("#Rnd(\"x\")#"), "<fail>");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(eval("#Rnd(12)#"));
  EXPECT_GT(seen.size(), 15u);
}

// Eight threads drawing at once: each draw starts from the state the one before stored, so the draws of all
// threads together are as varied as one thread's (run under ThreadSanitizer in the sanitizer build).
TEST_F(RandomCardsTest, RndFromEightThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread fills only its own set, so the sets need no lock.
  std::vector<std::set<std::string>> drawn(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &drawn] {
      RequestContext request;
      for (int i = 0; i < 200; ++i) {
        std::string out;
        ASSERT_EQ(compute_exp(request, "#Rnd(12)#", out, 8192), 1);
        drawn[static_cast<std::size_t>(t)].insert(out);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_GT(all.size(), 1450u);  // 1600 draws of 32768 values: about 40 alike by chance
}

}  // namespace
}  // namespace vyx
