#include "app/texts.h"

namespace orvel::app {

constinit const Texts kMacTexts = {
    .Usage =
        "Orvel Agent: sends this Mac's measurements to your Orvel account.\n"
        "\n"
        "Orvel Agent is an app: open \"Orvel Agent\" in Applications and use its icon in the menu "
        "bar.\n"
        "In Terminal, the program inside it (or the bare program) also takes:\n"
        "\n"
        "  OrvelAgent --link        link this Mac to Orvel: shows a code to type in Orvel\n"
        "  OrvelAgent --install     start by itself whenever you log in, and start now\n"
        "  OrvelAgent --uninstall   stop, and remove Orvel Agent from this Mac\n"
        "  OrvelAgent --remote-on   allow remote control of this Mac from Orvel (off until you say "
        "so)\n"
        "  OrvelAgent --remote-off  stop allowing it\n"
        "  OrvelAgent --remote-apps choose the apps Orvel may start on this Mac\n"
        "  OrvelAgent --remote-log  show what Orvel had this Mac do, and check that record\n"
        "  OrvelAgent --version     show the version\n"
        "\n"
        "To set everything up in one go, use the line Orvel shows when you add a computer.\n",
    .LinkQuery = "&for=mac",
    .DefaultName = "Mac",
    .AlreadyLinked = "This Mac is already linked to Orvel as {}.",
    .Linking = "Linking this Mac to Orvel.",
    .Linked = "\nLinked. This Mac now shows in Orvel as {}, under My machines.\n",
    .LinkStopped =
        "\nStopped. This Mac is not linked yet; run the same line again when you are ready.",
    .NotLinkedHint = "This Mac is not linked to Orvel yet. To link it, run:\n    {} --link\n",
    .Removed =
        "Orvel Agent is removed from this Mac: it no longer starts by itself, and its files are "
        "gone.",
    .StillListed =
        "This Mac still shows in Orvel, under My machines. Open it there and choose Remove to "
        "take it off the list.",
    .RemoteOn =
        "Remote control from Orvel is now allowed on this Mac.\n"
        "Anyone signed in to your Orvel account can put it to sleep, shut it down, change the "
        "volume, start the apps\n"
        "on your list, and use its mouse and keyboard. Turn it off with:  OrvelAgent --remote-off\n"
        "For the mouse and keyboard, macOS also wants OrvelAgent added under System Settings,\n"
        "Privacy & Security, Accessibility.\n",
    .RemoteOff = "Remote control from Orvel is now off on this Mac.",
    .RemoteApps =
        "The apps Orvel may start on this Mac are listed in:\n    {}\nOpening it in "
        "TextEdit. Each entry has a \"name\" and a \"path\".\n",
    .RemoteAppsOpener = "/usr/bin/open",
};

constinit const Texts kLinuxTexts = {
    .Usage =
        "Orvel Agent: sends this computer's measurements to your Orvel account.\n"
        "\n"
        "Orvel Agent runs in the background as your systemd user service, orvel-agent.service.\n"
        "In a terminal, the program takes:\n"
        "\n"
        "  orvel-agent --link        link this computer to Orvel: shows a code to type in Orvel\n"
        "  orvel-agent --install     set up the user service: start by itself whenever you log "
        "in,\n"
        "                            and start now\n"
        "  orvel-agent --uninstall   stop, and remove Orvel Agent from this computer\n"
        "  orvel-agent --remote-on   allow remote control of this computer from Orvel (off until "
        "you say so)\n"
        "  orvel-agent --remote-off  stop allowing it\n"
        "  orvel-agent --remote-apps choose the apps Orvel may start on this computer\n"
        "  orvel-agent --remote-log  show what Orvel had this computer do, and check that record\n"
        "  orvel-agent --version     show the version\n"
        "\n"
        "To set everything up in one go, use the line Orvel shows when you add a computer.\n",
    .LinkQuery = "&for=pc",
    .DefaultName = "Linux",
    .AlreadyLinked = "This computer is already linked to Orvel as {}.",
    .Linking = "Linking this computer to Orvel.",
    .Linked = "\nLinked. This computer now shows in Orvel as {}, under My machines.\n",
    .LinkStopped =
        "\nStopped. This computer is not linked yet; run the same line again when you are ready.",
    .NotLinkedHint = "This computer is not linked to Orvel yet. To link it, run:\n    {} --link\n",
    .Removed =
        "Orvel Agent is removed from this computer: it no longer starts by itself, and its files "
        "are gone.",
    .StillListed =
        "This computer still shows in Orvel, under My machines. Open it there and choose Remove "
        "to take it off the list.",
    .RemoteOn =
        "Remote control from Orvel is now allowed on this computer.\n"
        "Anyone signed in to your Orvel account can put it to sleep, shut it down, change the "
        "volume, start the apps\n"
        "on your list, and use its mouse and keyboard. Turn it off with:  orvel-agent "
        "--remote-off\n",
    .RemoteOff = "Remote control from Orvel is now off on this computer.",
    .RemoteApps =
        "The apps Orvel may start on this computer are listed in:\n    {}\nOpening it in "
        "your text editor. Each entry has a \"name\" and a \"path\".\n",
    .RemoteAppsOpener = "xdg-open",
};

}  // namespace orvel::app
