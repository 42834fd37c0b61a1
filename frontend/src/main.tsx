import { createRoot } from "react-dom/client";
import { App } from "./App";
import { startApp, watchTheme } from "./store/app";
import { ui } from "./store/ui";
import "./styles.css";

watchTheme();
document.documentElement.lang = ui().language === "zh" ? "zh-CN" : "en";
startApp();
createRoot(document.getElementById("root")!).render(<App />);
