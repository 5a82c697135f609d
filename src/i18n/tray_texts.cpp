// The native texts of every language and the choice of a language's texts.
#include "i18n/i18n.h"

#include <array>

namespace i18n {

namespace {

// The texts that differ between languages; "tooltip" and "popup_title" are the
// program's name in all of them.
struct LanguageTexts {
  // The rows of kLanguages fill these fields by position, so their order here must match every
  // row. All eight have the same type: two swapped texts would still compile and show up in the
  // wrong place.
  std::string_view quit;
  std::string_view settings;
  std::string_view clean_now;
  // Holds one "{}" in every row, as do tooltip_many_pending and organized; its place in the
  // sentence differs by language, and in some it comes last.
  std::string_view tooltip_one_pending;
  std::string_view tooltip_many_pending;
  std::string_view settings_title;
  std::string_view organized;
  std::string_view choose_folder;
};

struct Language {
  std::string_view code;
  LanguageTexts texts;
};

// English comes first: it is the texts of every code not listed here.
constexpr std::array<Language, 11> kLanguages{{
    {"en",
     {"Quit", "Settings", "Organize Now", "Tarnu – {} file waiting", "Tarnu – {} files waiting",
      "Tarnu Settings", "Organized {} file(s)", "Choose a folder"}},
    {"de",
     {"Beenden", "Einstellungen", "Jetzt organisieren", "Tarnu – {} Datei wartend",
      "Tarnu – {} Dateien wartend", "Tarnu Einstellungen", "{} Datei(en) organisiert",
      "Ordner auswählen"}},
    {"es",
     {"Salir", "Configuración", "Organizar ahora", "Tarnu – {} archivo esperando",
      "Tarnu – {} archivos esperando", "Configuración de Tarnu", "{} archivo(s) organizado(s)",
      "Elegir una carpeta"}},
    {"fr",
     {"Quitter", "Paramètres", "Organiser maintenant", "Tarnu – {} fichier en attente",
      "Tarnu – {} fichiers en attente", "Paramètres Tarnu", "{} fichier(s) organisé(s)",
      "Choisir un dossier"}},
    {"it",
     {"Esci", "Impostazioni", "Organizza ora", "Tarnu – {} file in attesa",
      "Tarnu – {} file in attesa", "Impostazioni Tarnu", "Organizzati {} file",
      "Scegli una cartella"}},
    {"ja",
     {"終了", "設定", "今すぐ整理", "Tarnu – {} 個のファイルが待機中",
      "Tarnu – {} 個のファイルが待機中", "Tarnuの設定", "{}個のファイルを整理しました",
      "フォルダーを選択"}},
    {"pl",
     {"Zamknij", "Ustawienia", "Uporządkuj teraz", "Tarnu – {} plik czeka",
      "Tarnu – {} pliki czekają", "Ustawienia Tarnu", "Uporządkowano {} plik(i)",
      "Wybierz folder"}},
    {"ru",
     {"Выход", "Настройки", "Организовать сейчас", "Tarnu – {} файл ожидает",
      "Tarnu – {} файла ожидают", "Настройки Tarnu", "Организовано {} файл(ов)", "Выберите папку"}},
    {"uk",
     {"Вийти", "Налаштування", "Упорядкувати зараз", "Tarnu — очікує {} файл",
      "Tarnu — очікує файлів: {}", "Налаштування Tarnu", "Впорядковано файлів: {}",
      "Виберіть теку"}},
    {"vi",
     {"Thoát", "Cài đặt", "Sắp xếp ngay", "Tarnu – {} tệp đang chờ", "Tarnu – {} tệp đang chờ",
      "Cài đặt Tarnu", "Đã sắp xếp {} tệp", "Chọn thư mục"}},
    {"zh-CN",
     {"退出", "设置", "立即整理", "Tarnu – {} 个文件待处理", "Tarnu – {} 个文件待处理",
      "Tarnu 设置", "已整理 {} 个文件", "选择文件夹"}},
}};

constexpr std::string_view kProgramName = "Tarnu";

// A linear search by exact bytes. The reference points into the constant table, so it stays valid
// for the whole run.
const LanguageTexts& texts_for(std::string_view code) {
  for (const auto& language : kLanguages) {
    if (language.code == code) return language.texts;
  }
  // Relies on English being the first row: "de-DE" equals no code, passes all eleven rows and ends
  // here.
  return kLanguages.front().texts;
}

}  // namespace

TrayI18n::TrayI18n(std::string_view language) {
  const LanguageTexts& texts = texts_for(language);
  // Keys and values are views of string literals or of the constant table, so filling the map
  // copies no text and nothing in it can dangle.
  translations = {
      {"quit", texts.quit},
      {"settings", texts.settings},
      {"clean_now", texts.clean_now},
      {"tooltip", kProgramName},
      {"tooltip_one_pending", texts.tooltip_one_pending},
      {"tooltip_many_pending", texts.tooltip_many_pending},
      {"popup_title", kProgramName},
      {"settings_title", texts.settings_title},
      {"organized", texts.organized},
      {"choose_folder", texts.choose_folder},
  };
}

std::string_view TrayI18n::get(std::string_view key) const {
  const auto found = translations.find(key);
  return found != translations.end() ? found->second : key;
}

// Copies the text piece by piece: "Organized {} file(s)" with "3" finds "{}" at 10, appends
// "Organized " and "3", goes on from 12 and ends as "Organized 3 file(s)".
std::string fill_placeholder(std::string_view text, std::string_view value) {
  std::string filled;
  // Enough for a text with at most one "{}"; with more, the string may grow again.
  filled.reserve(text.size() + value.size());
  size_t start = 0;
  // The search runs over `text`, not over `filled`, so a "{}" inside `value` is not replaced in
  // turn and the loop must end.
  for (size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", start)) {
    filled.append(text.substr(start, at - start)).append(value);
    start = at + 2;
  }
  // Appends what follows the last "{}", or the whole text if there was none. When "{}" ends the
  // text, `start` equals its size, which substr accepts, giving an empty piece.
  filled.append(text.substr(start));
  return filled;
}

}  // namespace i18n
