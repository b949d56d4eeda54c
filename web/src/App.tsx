import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import { lazy, Suspense, useEffect, type ReactNode } from "react";
import { createBrowserRouter, RouterProvider } from "react-router";
import { api } from "@/api/api";
import { settingsKeys } from "@/api/keys";
import { applyTheme, themeOf } from "@/lib/theme";
import { ko } from "@/strings/ko";

const HomeScreen = lazy(() => import("@/screens/home/HomeScreen"));
const PrimitivesScreen = lazy(() => import("@/screens/primitives/PrimitivesScreen"));

const queryClient = new QueryClient({
  defaultOptions: { queries: { staleTime: 5_000, refetchOnWindowFocus: false } },
});

function ThemeSync() {
  const settings = useQuery({ queryKey: settingsKeys.all, queryFn: api.getSettings, retry: false });
  const theme = themeOf(settings.data?.appearance_theme);
  useEffect(() => applyTheme(theme), [theme]);
  return null;
}

const page = (node: ReactNode) => (
  <Suspense fallback={<div className="p-6 text-sm text-muted-foreground">{ko.app.loading}</div>}>{node}</Suspense>
);

const router = createBrowserRouter([
  { path: "/", element: page(<HomeScreen />) },
  { path: "/primitives", element: page(<PrimitivesScreen />) },
  { path: "*", element: <div className="p-6 text-sm">{ko.app.notFound}</div> },
]);

export function App() {
  return (
    <QueryClientProvider client={queryClient}>
      <ThemeSync />
      <RouterProvider router={router} />
    </QueryClientProvider>
  );
}
