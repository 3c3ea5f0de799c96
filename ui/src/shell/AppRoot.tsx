import { OverlayPill } from "../overlay/OverlayPill";
import { DownloadProvider } from "../pages/downloads";
import { MainWindowRoot } from "./MainWindowRoot";

export function routeOf(hash: string): string {
  return hash.startsWith("#") ? hash.slice(1) : hash;
}

export function AppRoot() {
  if (routeOf(window.location.hash) === "/overlay") return <OverlayPill />;
  return (
    <DownloadProvider>
      <MainWindowRoot />
    </DownloadProvider>
  );
}
