import { KeyCap } from "./KeyCap";

export function KeyCombo(props: { keys: string[] }) {
  return (
    <span className="mlo-keycombo">
      {props.keys.map((k, i) => (
        <span key={i} className="mlo-keycombo">
          {i > 0 && <span className="mlo-keycombo-plus">+</span>}
          <KeyCap>{k}</KeyCap>
        </span>
      ))}
    </span>
  );
}
