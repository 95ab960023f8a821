// The one table of key names: the chord keys among them, and the virtual desktop's
// keyboard reading the same table with its shorthands.
#include <gtest/gtest.h>

#include <set>

#include "platform/sim/key_names.hpp"
#include "platform/virtual_keys.hpp"

namespace orvex::platform {
namespace {

// Checks the key table from both sides. The first test walks it for repeated names and the number
// of chord keys, then looks up picked names; the second gives each table name to the simulator's
// parser, which must return the same code, then tries shorthands and refused texts.
TEST(VirtualKeys, NamesAreUniqueAndSixtyFiveOfThemAreChordKeys) {
  std::set<std::string> names;
  std::size_t chord_keys = 0;
  for (const auto& key : virtual_key_names()) {
    EXPECT_TRUE(names.insert(key.name).second) << key.name;
    chord_keys += key.chord_key ? 1 : 0;
  }
  // A key that gains or loses its chord flag changes this total, so the count must move with the
  // table.
  EXPECT_EQ(chord_keys, 65u);
  struct Case {
    const char* name;
    std::uint16_t vk;
    bool chord_key;
  };
  for (const auto& c : {Case{"F1", 0x70, true}, Case{"F12", 0x7B, true}, Case{"F13", 0x7C, false},
                        Case{"KeyM", 0x4D, true}, Case{"Digit1", 0x31, true}, Case{"Numpad1", 0x61, false},
                        Case{"Backquote", 0xC0, true}, Case{"AltLeft", VK_LMENU, false}, Case{"RShift", VK_RSHIFT, false},
                        Case{"ArrowUp", 0x26, false}}) {
    const auto* key = find_virtual_key(c.name);
    // Ends the test on a missing name, since the next lines dereference the pointer.
    ASSERT_NE(key, nullptr) << c.name;
    EXPECT_EQ(key->vk, c.vk) << c.name;
    EXPECT_EQ(key->chord_key, c.chord_key) << c.name;
  }
  EXPECT_EQ(find_virtual_key("keyA"), nullptr);  // exact case
}

TEST(VirtualKeys, TheVirtualKeyboardReadsTheTableAndItsShorthands) {
  for (const auto& key : virtual_key_names()) EXPECT_EQ(sim::virtual_key_from_name(key.name), key.vk) << key.name;
  struct Case {
    const char* name;
    std::optional<std::uint16_t> vk;
  };
  // A lone digit names its key, so "7" gives 0x37 and not code 7, while "164" is read as decimal,
  // 0xA4. 0x1FF is 511, past one byte, and gives no key.
  for (const auto& c : {Case{"A", 0x41}, Case{"7", 0x37}, Case{"0x7B", 0x7B}, Case{"164", 0xA4}, Case{"a", std::nullopt},
                        Case{"0x1FF", std::nullopt}, Case{"", std::nullopt}, Case{"F25", std::nullopt}})
    EXPECT_EQ(sim::virtual_key_from_name(c.name), c.vk) << c.name;
}

}  // namespace
}  // namespace orvex::platform
