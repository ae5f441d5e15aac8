#include "appmodel/menu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace orvel::appmodel {
namespace {

using agent::Status;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed zone, so clock times are known (POSIX form: no zone files needed).
class Menus : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::string saved_;
  bool had_ = false;
};

// 2026-03-02 08:05:30 UTC, 09:05:30 in the zone above.
const base::Time kT = base::FromUnix(1772438730);

TEST_F(Menus, Ago) {
  struct Case {
    base::Duration d;
    const char* want;
  };
  for (const Case& c : {
           Case{-seconds(30), "à l'instant"},
           Case{{}, "à l'instant"},
           Case{milliseconds(1999), "à l'instant"},
           Case{seconds(2), "il y a 2 s"},
           Case{milliseconds(59900), "il y a 59 s"},
           Case{seconds(60), "il y a 1 min"},
           Case{minutes(59) + seconds(59), "il y a 59 min"},
           Case{minutes(60), "à 09:05"},
           Case{std::chrono::hours(30), "à 09:05"},
       }) {
    EXPECT_EQ(Ago(kT, kT + c.d), c.want) << base::FormatDuration(c.d);
  }
  EXPECT_EQ(Ago(kT + std::chrono::hours(14), kT + std::chrono::hours(20)), "à 23:05");
}

TEST_F(Menus, StatusTextAndTooltip) {
  struct Case {
    Status s;
    const char* want;
  };
  for (const Case& c : {
           Case{{agent::PhaseInitial, "", "", false}, "Démarrage…"},
           Case{{static_cast<agent::Phase>(42), "", "", false}, "Démarrage…"},
           Case{{agent::PhaseNotLinked, "", "", false}, "Non relié à Orvel"},
           Case{{agent::PhaseLinking, "", "", true}, "Liaison en cours…"},
           Case{{agent::PhaseWaiting, "", " abcdefgh ", true},
                "Code à taper dans Orvel : ABCD-EFGH"},
           Case{{agent::PhaseLinked, "Mac de Ana", "", false}, "Connecté à Orvel"},
           Case{{agent::PhaseOffline, "", "abcdefgh", true}, "Orvel injoignable, nouvel essai…"},
           Case{{agent::PhaseOffline, "Mac de Ana", "", false}, "Hors ligne, nouvel essai…"},
       }) {
    EXPECT_EQ(StatusText(c.s), c.want);
    EXPECT_EQ(Tooltip(c.s), std::string("Orvel Agent : ") + c.want);
  }
  // The ellipsis is the one character U+2026.
  EXPECT_EQ(StatusText({agent::PhaseLinking, "", "", true}), "Liaison en cours\xE2\x80\xA6");
}

// One row of the menu as a short text: title, then flags E(nabled) H(idden) C(hecked) S(eparator).
std::string row(const Item& it) {
  std::string f;
  if (it.Separator) f += "S";
  if (it.Enabled) f += "E";
  if (it.Hidden) f += "H";
  if (it.Checked) f += "C";
  return it.Title + "|" + f;
}

struct MenuCase {
  const char* name;
  Status status;
  base::Time lastReport;
  std::string macName;
  bool repos, remote, autostart;
  std::vector<std::string> want;  // the 16 rows
};

std::vector<std::string> rows(const char* r0, const char* r1, const char* r2, const char* r4,
                              const char* r5, const char* r7, const char* r9, const char* r12) {
  return {r0,
          r1,
          r2,
          "|SE",
          r4,
          r5,
          "Ouvrir Orvel|E",
          r7,
          "|SE",
          r9,
          "Applis du contrôle à distance…|E",
          "|SE",
          r12,
          "Désinstaller…|E",
          "|SE",
          "Quitter Orvel Agent|E"};
}

TEST_F(Menus, MenuOverStatuses) {
  const base::Time now = kT + seconds(75);
  const std::vector<MenuCase> cases = {
      {"before the first status",
       {agent::PhaseInitial, "", "", false},
       {},
       "MacBook",
       true,
       false,
       false,
       rows("Démarrage…|", "|H", "Ce Mac : MacBook|", "Relier ce Mac…|EH", "Afficher le code…|EH",
            "Rechercher des projets maintenant|", "Contrôle à distance|E",
            "Démarrer avec le Mac|E")},
      {"not linked",
       {agent::PhaseNotLinked, "", "", false},
       kT,
       "MacBook",
       true,
       true,
       true,
       rows("Non relié à Orvel|", "|H", "Ce Mac : MacBook|", "Relier ce Mac…|E",
            "Afficher le code…|EH", "Rechercher des projets maintenant|", "Contrôle à distance|EC",
            "Démarrer avec le Mac|EC")},
      {"waiting for the code",
       {agent::PhaseWaiting, "", "abcdefgh", true},
       {},
       "MacBook",
       true,
       false,
       true,
       rows("Code à taper dans Orvel : ABCD-EFGH|", "|H", "Ce Mac : MacBook|", "Relier ce Mac…|EH",
            "Afficher le code…|E", "Rechercher des projets maintenant|", "Contrôle à distance|E",
            "Démarrer avec le Mac|EC")},
      {"linking, no code yet",
       {agent::PhaseLinking, "", "", true},
       {},
       "",
       false,
       false,
       false,
       rows("Liaison en cours…|", "|H", "|H", "Relier ce Mac…|EH", "Afficher le code…|EH",
            "Rechercher des projets maintenant|H", "Contrôle à distance|E",
            "Démarrer avec le Mac|E")},
      {"linked",
       {agent::PhaseLinked, "Mac de Ana", "", false},
       kT,
       "MacBook",
       true,
       true,
       false,
       rows("Connecté à Orvel|", "Dernier envoi : il y a 1 min|", "Dans Orvel : Mac de Ana|",
            "Relier ce Mac…|EH", "Afficher le code…|EH", "Rechercher des projets maintenant|E",
            "Contrôle à distance|EC", "Démarrer avec le Mac|E")},
      {"linked, no report yet, no name, no computer name",
       {agent::PhaseLinked, "", "", false},
       {},
       "",
       true,
       false,
       false,
       rows("Connecté à Orvel|", "|H", "|H", "Relier ce Mac…|EH", "Afficher le code…|EH",
            "Rechercher des projets maintenant|E", "Contrôle à distance|E",
            "Démarrer avec le Mac|E")},
      {"offline while linked",
       {agent::PhaseOffline, "Mac de Ana", "", false},
       kT,
       "MacBook",
       true,
       false,
       true,
       rows("Hors ligne, nouvel essai…|", "Dernier envoi : il y a 1 min|",
            "Dans Orvel : Mac de Ana|", "Relier ce Mac…|EH", "Afficher le code…|EH",
            "Rechercher des projets maintenant|E", "Contrôle à distance|E",
            "Démarrer avec le Mac|EC")},
      {"offline during a link attempt",
       {agent::PhaseOffline, "", "abcdefgh", true},
       kT,
       "MacBook",
       true,
       false,
       false,
       rows("Orvel injoignable, nouvel essai…|", "|H", "Ce Mac : MacBook|", "Relier ce Mac…|EH",
            "Afficher le code…|E", "Rechercher des projets maintenant|", "Contrôle à distance|E",
            "Démarrer avec le Mac|E")},
  };
  for (const MenuCase& c : cases) {
    std::vector<Item> items =
        Menu(c.status, c.lastReport, now, c.macName, c.repos, c.remote, c.autostart);
    ASSERT_EQ(items.size(), 16u);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].Action, static_cast<Action>(i));
      got.push_back(row(items[i]));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Menus, Alerts) {
  EXPECT_EQ(CodeAlert(" abcdefgh"),
            (Alert{"Relier ce Mac à Orvel",
                   "Ton code :   ABCD-EFGH\n\nDans Orvel sur ton téléphone, ouvre Réglages, Mes "
                   "machines, Ajouter un PC, et tape ce code. Il reste valable 10 minutes.\n\nTu "
                   "peux aussi le faire ici : \u00AB Ouvrir la page \u00BB l'ouvre dans ton "
                   "navigateur.",
                   {"Copier", "Ouvrir la page", "Fermer"}}));
  const std::string after =
      "\n\nOrvel Agent reste dans la barre des menus, en haut de l'écran. Il démarre tout seul "
      "avec le Mac.";
  EXPECT_EQ(LinkedAlert("Mac de Ana"),
            (Alert{"C'est relié",
                   "Ce Mac apparaît maintenant dans Orvel sous le nom « Mac de Ana », dans Mes "
                   "machines." +
                       after,
                   {"OK"}}));
  EXPECT_EQ(LinkedAlert("").Message,
            "Ce Mac apparaît maintenant dans Orvel, sous Mes machines." + after);
  EXPECT_EQ(RemoteConfirm(),
            (Alert{"Autoriser le contrôle à distance depuis Orvel ?",
                   "Toute personne connectée à ton compte Orvel pourra éteindre, redémarrer, "
                   "mettre en veille ou verrouiller ce Mac, régler le son, lancer les applis de "
                   "ta liste, et utiliser sa souris et son clavier, comme si elle était "
                   "devant.\n\nTu peux le couper ici à tout moment.",
                   {"Autoriser", "Annuler"}}));
  EXPECT_EQ(AccessibilityAlert(),
            (Alert{"Une dernière autorisation pour la souris et le clavier",
                   "macOS ne laisse Orvel Agent bouger la souris et taper au clavier qu'une fois "
                   "qu'il est coché dans Réglages Système, Confidentialité et sécurité, "
                   "Accessibilité.\n\nLe reste (veille, son, applis) marche déjà.",
                   {"Ouvrir les réglages", "Plus tard"}}));
  EXPECT_EQ(UninstallConfirm(),
            (Alert{"Désinstaller Orvel Agent ?",
                   "Orvel Agent s'arrête, ne démarre plus avec le Mac, et oublie sa liaison avec "
                   "Orvel. L'app part à la corbeille.\n\nCe Mac reste dans la liste de Orvel : "
                   "retire-le ensuite dans Mes machines.",
                   {"Désinstaller", "Annuler"}}));
  const std::string remove =
      "\n\nPour retirer ce Mac de la liste, ouvre Orvel, Mes machines, ce Mac, puis Retirer.";
  EXPECT_EQ(UninstalledAlert(true),
            (Alert{"Orvel Agent est désinstallé",
                   "Orvel Agent est désinstallé et l'app est dans la corbeille." + remove,
                   {"OK"}}));
  EXPECT_EQ(UninstalledAlert(false).Message,
            "Orvel Agent est désinstallé. Il reste l'app elle-même : glisse « Orvel Agent » du "
            "dossier Applications à la corbeille." +
                remove);
  EXPECT_EQ(MoveAlert(),
            (Alert{"Mettre Orvel Agent dans le dossier Applications ?",
                   "Orvel Agent est ouvert depuis l'endroit où il a été téléchargé. Pour qu'il "
                   "démarre tout seul avec le Mac, il doit être dans le dossier Applications. Je "
                   "l'y mets et je le rouvre.",
                   {"Mettre dans Applications", "Plus tard"}}));
  EXPECT_EQ(MoveFailedAlert(base::Error::New("creating /Applications: Permission denied")),
            (Alert{"Orvel Agent n'a pas pu se déplacer",
                   "Glisse « Orvel Agent » dans le dossier Applications avec le Finder, puis "
                   "ouvre-le depuis là.\n\n(creating /Applications: Permission denied)",
                   {"OK"}}));
  EXPECT_EQ(ErrorAlert(kUninstallIncomplete, base::Error::New("removing /x: busy")),
            (Alert{"Orvel Agent n'a pas pu tout enlever.", "removing /x: busy", {"OK"}}));
}

}  // namespace
}  // namespace orvel::appmodel
