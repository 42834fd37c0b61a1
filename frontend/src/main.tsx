import { createRoot } from "react-dom/client";
import { App } from "./App";
import { loadLanguage } from "./i18n";
import { startApp, watchTheme } from "./store/app";
import { ui } from "./store/ui";
import "./styles.css";

watchTheme();
document.documentElement.lang = ui().language === "zh" ? "zh-CN" : "en";
startApp();
// A page in Chinese waits for its dictionary (a chunk of its own) before it is drawn.
void loadLanguage(ui().language).then(() => createRoot(document.getElementById("root")!).render(<App />));
