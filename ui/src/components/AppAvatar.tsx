/** The square that stands for an application beside its name. */
export function AppAvatar() {
  return <span className="mlo-app-avatar" />;
}
