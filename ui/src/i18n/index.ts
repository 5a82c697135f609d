// The page's texts: eleven tables in one namespace, started with the stored language.
import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "./tables/en";
import { pl } from "./tables/pl";
import { it } from "./tables/it";
import { de } from "./tables/de";
import { fr } from "./tables/fr";
import { ru } from "./tables/ru";
import { ja } from "./tables/ja";
import { vi } from "./tables/vi";
import { es } from "./tables/es";
import { uk } from "./tables/uk";
import { zhCN } from "./tables/zh-CN";

/** The languages in the order of the picker, each under its own name. */
export const LANGUAGES = [
  { code: "en", name: "English" },
  { code: "pl", name: "Polski" },
  { code: "it", name: "Italiano" },
  { code: "de", name: "Deutsch" },
  { code: "fr", name: "Français" },
  { code: "ru", name: "Русский" },
  { code: "ja", name: "日本語" },
  { code: "vi", name: "Tiếng Việt" },
  { code: "es", name: "Español" },
  { code: "uk", name: "Українська" },
  { code: "zh-CN", name: "简体中文" },
] as const;

export const resources = {
  en: { translation: en },
  pl: { translation: pl },
  it: { translation: it },
  de: { translation: de },
  fr: { translation: fr },
  ru: { translation: ru },
  ja: { translation: ja },
  vi: { translation: vi },
  es: { translation: es },
  uk: { translation: uk },
  "zh-CN": { translation: zhCN },
};

let started: Promise<unknown> | null = null;

/** Starts the texts in the given language, or switches to it once they are started. */
export async function startTranslations(language: string): Promise<void> {
  if (started) {
    await started;
    await i18n.changeLanguage(language);
    return;
  }
  started = i18n.use(initReactI18next).init({
    resources,
    lng: language,
    fallbackLng: "en",
    interpolation: { escapeValue: false },
  });
  try {
    await started;
  } catch (error) {
    // A start that failed is tried afresh by the next call, not awaited again.
    started = null;
    throw error;
  }
}

export { i18n };
