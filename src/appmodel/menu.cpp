#include "appmodel/menu.h"

#include <fmt/format.h>

#include <ctime>

namespace orvel::appmodel {

std::string StatusText(const agent::Status& s) {
  switch (s.Phase) {
    case agent::PhaseNotLinked:
      return "Non relié à Orvel";
    case agent::PhaseLinking:
      return "Liaison en cours…";
    case agent::PhaseWaiting:
      return "Code à taper dans Orvel : " + agent::FormatUserCode(s.UserCode);
    case agent::PhaseLinked:
      return "Connecté à Orvel";
    case agent::PhaseOffline:
      return s.Pairing ? "Orvel injoignable, nouvel essai…" : "Hors ligne, nouvel essai…";
    default:
      return "Démarrage…";
  }
}

std::string Tooltip(const agent::Status& s) { return "Orvel Agent : " + StatusText(s); }

std::string Ago(base::Time t, base::Time now) {
  using namespace std::chrono;
  const base::Duration d = now - t;
  if (d < seconds(2)) return "à l'instant";
  if (d < minutes(1)) return fmt::format("il y a {} s", duration_cast<seconds>(d).count());
  if (d < hours(1)) return fmt::format("il y a {} min", duration_cast<minutes>(d).count());
  std::time_t secs = static_cast<std::time_t>(base::ToUnix(t));
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return "à --:--";
  return fmt::format("à {:02}:{:02}", local.tm_hour, local.tm_min);
}

std::vector<Item> Menu(const agent::Status& status, base::Time lastReport, base::Time now,
                       const std::string& macName, bool repos, bool remote, bool autostart) {
  std::vector<Item> items(kMenuItems);
  for (int i = 0; i < kMenuItems; ++i) {
    items[i].Action = static_cast<Action>(i);
    items[i].Enabled = true;
  }
  for (int i : {3, 8, 11, 14}) items[i].Separator = true;
  const bool linked = status.Linked();

  Item& line = items[ActionStatus];
  line.Title = StatusText(status);
  line.Enabled = false;

  Item& last = items[ActionLastReport];
  last.Enabled = false;
  if (!linked || base::IsZero(lastReport)) {
    last.Hidden = true;
  } else {
    last.Title = "Dernier envoi : " + Ago(lastReport, now);
  }

  Item& identity = items[ActionIdentity];
  identity.Enabled = false;
  if (linked && !status.Name.empty()) {
    identity.Title = "Dans Orvel : " + status.Name;
  } else if (!macName.empty()) {
    identity.Title = "Ce Mac : " + macName;
  } else {
    identity.Hidden = true;
  }

  items[ActionLink].Title = "Relier ce Mac…";
  items[ActionLink].Hidden = status.Phase != agent::PhaseNotLinked;
  items[ActionShowCode].Title = "Afficher le code…";
  items[ActionShowCode].Hidden = !(status.Pairing && !status.UserCode.empty());
  items[ActionOpenService].Title = "Ouvrir Orvel";
  items[ActionScanNow].Title = "Rechercher des projets maintenant";
  items[ActionScanNow].Enabled = linked;
  items[ActionScanNow].Hidden = !repos;
  items[ActionRemote].Title = "Contrôle à distance";
  items[ActionRemote].Checked = remote;
  items[ActionRemoteApps].Title = "Applis du contrôle à distance…";
  items[ActionAutostart].Title = "Démarrer avec le Mac";
  items[ActionAutostart].Checked = autostart;
  items[ActionUninstall].Title = "Désinstaller…";
  items[ActionQuit].Title = "Quitter Orvel Agent";
  return items;
}

Alert CodeAlert(const std::string& code) {
  return {"Relier ce Mac à Orvel",
          "Ton code :   " + agent::FormatUserCode(code) +
              "\n\n"
              "Dans Orvel sur ton téléphone, ouvre Réglages, Mes machines, Ajouter un PC, et tape "
              "ce code. "
              "Il reste valable 10 minutes.\n\n"
              "Tu peux aussi le faire ici : « Ouvrir la page » l'ouvre dans ton navigateur.",
          {"Copier", "Ouvrir la page", "Fermer"}};
}

Alert LinkedAlert(const std::string& name) {
  std::string msg = name.empty()
                        ? std::string("Ce Mac apparaît maintenant dans Orvel, sous Mes machines.")
                        : "Ce Mac apparaît maintenant dans Orvel sous le nom « " + name +
                              " », dans Mes machines.";
  msg +=
      "\n\nOrvel Agent reste dans la barre des menus, en haut de l'écran. Il démarre tout seul "
      "avec le Mac.";
  return {"C'est relié", msg, {"OK"}};
}

Alert RemoteConfirm() {
  return {"Autoriser le contrôle à distance depuis Orvel ?",
          "Toute personne connectée à ton compte Orvel pourra éteindre, redémarrer, mettre en "
          "veille ou verrouiller ce Mac, régler le son, lancer les applis de ta liste, et utiliser "
          "sa souris et son clavier, comme si elle était devant.\n\n"
          "Tu peux le couper ici à tout moment.",
          {"Autoriser", "Annuler"}};
}

Alert AccessibilityAlert() {
  return {"Une dernière autorisation pour la souris et le clavier",
          "macOS ne laisse Orvel Agent bouger la souris et taper au clavier qu'une fois qu'il est "
          "coché dans Réglages Système, Confidentialité et sécurité, Accessibilité.\n\n"
          "Le reste (veille, son, applis) marche déjà.",
          {"Ouvrir les réglages", "Plus tard"}};
}

Alert UninstallConfirm() {
  return {"Désinstaller Orvel Agent ?",
          "Orvel Agent s'arrête, ne démarre plus avec le Mac, et oublie sa liaison avec Orvel. "
          "L'app part à la corbeille.\n\n"
          "Ce Mac reste dans la liste de Orvel : retire-le ensuite dans Mes machines.",
          {"Désinstaller", "Annuler"}};
}

Alert UninstalledAlert(bool trashed) {
  std::string msg = trashed
                        ? std::string("Orvel Agent est désinstallé et l'app est dans la corbeille.")
                        : std::string(
                              "Orvel Agent est désinstallé. Il reste l'app elle-même : glisse "
                              "« Orvel Agent » du dossier Applications à la corbeille.");
  msg += "\n\nPour retirer ce Mac de la liste, ouvre Orvel, Mes machines, ce Mac, puis Retirer.";
  return {"Orvel Agent est désinstallé", msg, {"OK"}};
}

Alert MoveAlert() {
  return {"Mettre Orvel Agent dans le dossier Applications ?",
          "Orvel Agent est ouvert depuis l'endroit où il a été téléchargé. Pour qu'il démarre tout "
          "seul avec le Mac, il doit être dans le dossier Applications. Je l'y mets et je le "
          "rouvre.",
          {"Mettre dans Applications", "Plus tard"}};
}

Alert MoveFailedAlert(const base::Error& err) {
  return {"Orvel Agent n'a pas pu se déplacer",
          "Glisse « Orvel Agent » dans le dossier Applications avec le Finder, puis ouvre-le "
          "depuis là.\n\n(" +
              err.message() + ")",
          {"OK"}};
}

Alert ErrorAlert(const std::string& title, const base::Error& err) {
  return {title, err.message(), {"OK"}};
}

}  // namespace orvel::appmodel
