// The token bootstrap runs first, before any module that may fetch; the page
// is drawn once it knows its token (a login link's code is traded first).
import { sessionReady } from "./auth/bootstrap";
import "./index.css";
import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { LoginRefused } from "./auth/LoginRefused";
import { AppShell } from "./shell/AppShell";
import { queryClient } from "./shell/queryClient";

const root = document.getElementById("root");
if (root) {
  void sessionReady.then((outcome) => {
    createRoot(root).render(
      <StrictMode>
        {outcome === "refused" ? (
          <LoginRefused />
        ) : (
          <QueryClientProvider client={queryClient}>
            <BrowserRouter>
              <AppShell />
            </BrowserRouter>
          </QueryClientProvider>
        )}
      </StrictMode>,
    );
  });
}
