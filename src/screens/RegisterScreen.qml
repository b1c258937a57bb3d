import QtQuick
import Parvolane

// Creating an account on the band's server. On success the new account is signed in and every page
// above the window closes.
AccountPage {
    newAccount: true
    heading: "Create account"
    intro: "One account keeps your cloud library in sync across every device you practise on."
    submitText: "Create account"
    onSucceeded: WindowRequests.closeToShell()
}
