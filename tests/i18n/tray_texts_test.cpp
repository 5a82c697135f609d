/*
 * Checks the tray texts of each language and the filling of their placeholders. A TrayI18n is
 * built from a language code and asked for texts by key; the answers are compared with a table
 * whose columns follow the order of kKeys. Codes it does not know must give English, and keys it
 * does not know must come back as they are. fill_placeholder is tested apart from the tables, on
 * plain strings.
 */
#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace i18n {
namespace {

// The position in this array is the only link between a key and its expected text, so a key that
// is added or moved needs the same change in every row of kLanguageCases.
constexpr std::array<std::string_view, 10> kKeys = {"quit",
                                                    "settings",
                                                    "clean_now",
                                                    "tooltip",
                                                    "tooltip_one_pending",
                                                    "tooltip_many_pending",
                                                    "popup_title",
                                                    "settings_title",
                                                    "organized",
                                                    "choose_folder"};

struct LanguageCase {
  std::string_view code;
  // A row with fewer than ten texts still compiles, and the missing ones are empty, so they show
  // up only as a failed comparison.
  std::array<std::string_view, 10> texts;  // in the order of kKeys
};

// English and ten others. Some details are deliberate parts of the expected bytes: Ukrainian has a
// longer dash than the rest, and Italian, Japanese, Vietnamese and Chinese use one text for both
// pending counts.
const LanguageCase kLanguageCases[] = {
    {"en",
     {"Quit", "Settings", "Organize Now", "Tarnu", "Tarnu – {} file waiting",
      "Tarnu – {} files waiting", "Tarnu", "Tarnu Settings", "Organized {} file(s)",
      "Choose a folder"}},
    {"de",
     {"Beenden", "Einstellungen", "Jetzt organisieren", "Tarnu", "Tarnu – {} Datei wartend",
      "Tarnu – {} Dateien wartend", "Tarnu", "Tarnu Einstellungen", "{} Datei(en) organisiert",
      "Ordner auswählen"}},
    {"es",
     {"Salir", "Configuración", "Organizar ahora", "Tarnu", "Tarnu – {} archivo esperando",
      "Tarnu – {} archivos esperando", "Tarnu", "Configuración de Tarnu",
      "{} archivo(s) organizado(s)", "Elegir una carpeta"}},
    {"fr",
     {"Quitter", "Paramètres", "Organiser maintenant", "Tarnu", "Tarnu – {} fichier en attente",
      "Tarnu – {} fichiers en attente", "Tarnu", "Paramètres Tarnu", "{} fichier(s) organisé(s)",
      "Choisir un dossier"}},
    {"it",
     {"Esci", "Impostazioni", "Organizza ora", "Tarnu", "Tarnu – {} file in attesa",
      "Tarnu – {} file in attesa", "Tarnu", "Impostazioni Tarnu", "Organizzati {} file",
      "Scegli una cartella"}},
    {"ja",
     {"終了", "設定", "今すぐ整理", "Tarnu", "Tarnu – {} 個のファイルが待機中",
      "Tarnu – {} 個のファイルが待機中", "Tarnu", "Tarnuの設定", "{}個のファイルを整理しました",
      "フォルダーを選択"}},
    {"pl",
     {"Zamknij", "Ustawienia", "Uporządkuj teraz", "Tarnu", "Tarnu – {} plik czeka",
      "Tarnu – {} pliki czekają", "Tarnu", "Ustawienia Tarnu", "Uporządkowano {} plik(i)",
      "Wybierz folder"}},
    {"ru",
     {"Выход", "Настройки", "Организовать сейчас", "Tarnu", "Tarnu – {} файл ожидает",
      "Tarnu – {} файла ожидают", "Tarnu", "Настройки Tarnu", "Организовано {} файл(ов)",
      "Выберите папку"}},
    {"uk",
     {"Вийти", "Налаштування", "Упорядкувати зараз", "Tarnu", "Tarnu — очікує {} файл",
      "Tarnu — очікує файлів: {}", "Tarnu", "Налаштування Tarnu", "Впорядковано файлів: {}",
      "Виберіть теку"}},
    {"vi",
     {"Thoát", "Cài đặt", "Sắp xếp ngay", "Tarnu", "Tarnu – {} tệp đang chờ",
      "Tarnu – {} tệp đang chờ", "Tarnu", "Cài đặt Tarnu", "Đã sắp xếp {} tệp", "Chọn thư mục"}},
    {"zh-CN",
     {"退出", "设置", "立即整理", "Tarnu", "Tarnu – {} 个文件待处理", "Tarnu – {} 个文件待处理",
      "Tarnu", "Tarnu 设置", "已整理 {} 个文件", "选择文件夹"}},
};

TEST(TrayTexts, EveryLanguageHasItsTenTextsByteForByte) {
  for (const auto& language : kLanguageCases) {
    const TrayI18n table(language.code);
    // The loop below asks only for known keys; the size check is what catches an extra one in the
    // table.
    EXPECT_EQ(table.translations.size(), kKeys.size()) << language.code;
    for (size_t i = 0; i < kKeys.size(); ++i) {
      EXPECT_EQ(table.get(kKeys[i]), language.texts[i]) << language.code << " " << kKeys[i];
    }
  }
}

// The code is matched whole and by exact case: "de-DE" is not cut down to "de", and "zh-cn" is not
// "zh-CN". The empty code falls back as well.
TEST(TrayTexts, CodesOtherThanTheTenExactOnesGiveEnglish) {
  for (const std::string_view code :
       {"en", "", "de-DE", "DE", "zh", "zh-TW", "zh-cn", "zh_CN", " de", "ukr"}) {
    const TrayI18n table(code);
    EXPECT_EQ(table.get("quit"), "Quit") << code;
    // The escape is the same short dash that the English row above holds as a plain character.
    EXPECT_EQ(table.get("tooltip_many_pending"), "Tarnu \u2013 {} files waiting") << code;
  }
}

TEST(TrayTexts, UnknownKeyStandsForItself) {
  // German is used because its text for "quit" is "Beenden": a lookup that ignored case or trimmed
  // spaces would return that for "Quit" or "quit " instead of the key.
  const TrayI18n table("de");
  EXPECT_EQ(table.get("tray_missing"), "tray_missing");
  EXPECT_EQ(table.get(""), "");
  // Keys are compared exactly.
  EXPECT_EQ(table.get("Quit"), "Quit");
  EXPECT_EQ(table.get("quit "), "quit ");
}

TEST(TrayTexts, FillPlaceholderReplacesEveryPlaceholder) {
  struct Case {
    std::string_view text;
    std::string_view value;
    std::string_view filled;
  };
  // The value "{}" put into "[{}]" must give "[{}]" and stop. A loop that searched again from the
  // start would find the inserted pair and never end. Text after a placeholder is still searched,
  // so "{}{}" with "1" gives "11".
  const Case cases[] = {
      {"Organized {} file(s)", "12", "Organized 12 file(s)"},
      {"Впорядковано файлів: {}", "5", "Впорядковано файлів: 5"},
      {"{}個のファイルを整理しました", "3", "3個のファイルを整理しました"},
      {"{} and {}", "7", "7 and 7"},
      {"{}{}", "1", "11"},
      {"no placeholder", "1", "no placeholder"},
      // Only the exact pair is a placeholder; a value holding one is not filled again.
      {"{ } {x} {", "9", "{ } {x} {"},
      {"[{}]", "{}", "[{}]"},
      {"", "1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_placeholder(c.text, c.value), c.filled) << c.text;
  }
}

}  // namespace
}  // namespace i18n
