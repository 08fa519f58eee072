// A line chat: each line a client writes goes to every other client, with its key.
// Run: corvane-qml-chat [port]   Try it with two terminals of: nc 127.0.0.1 <port>
import Corvane 1.4

TcpServer {
    // The port from the command line, or one the system picks.
    port: Qt.application.arguments.length > 1 ? Number(Qt.application.arguments[1]) : 0
    framing: ({ mode: "lines" })
    listening: true

    function tellOthers(sender, text) {
        for (const key of clientKeys)
            if (key !== sender)
                send(key, text)
    }

    onListeningChanged: if (listening) console.log("chat: listening on port " + port)
    onClientConnected: function(key) {
        send(key, "welcome, " + key + " (" + clientCount + " here)")
        tellOthers(key, key + " joined")
    }
    onMessageReceived: function(key, message) { tellOthers(key, key + ": " + message) }
    onClientDisconnected: function(key, reason) { tellOthers(key, key + " left (" + reason + ")") }
    // A start that fails (the port is taken) ends the program.
    onWarning: function(text) {
        console.warn("chat: " + text)
        if (!listening)
            Qt.callLater(Qt.exit, 1)
    }
}
