"""The station's console texts as they reach a file or a terminal (CR LF),
for the tests that drive the programs from outside."""
CRLF = "\r\n"
START_MENU = (CRLF + "[z] Noise Freq Down, [x] Noise Freq Up" + CRLF + "[n] Step-Size  Down, [m] Step-Size  Up" + CRLF +
              "[j] ANC Update <=> Fix" + CRLF + "[r] Update Direction normal/reverse" + CRLF + "[space] ANC on/off" +
              CRLF + "[Enter] Stop" + CRLF + CRLF)
KEY_MENU = (CRLF + CRLF + "[z] Noise Freq Down, [x] Noise Freq Up" + CRLF + "[n] Step-Size  Down, [m] Step-Size  Up" +
            CRLF + "[j] ANC Update <=> Fix" + CRLF + "[space] ANC on/off" + CRLF + "[Enter] Stop" + CRLF + CRLF)
