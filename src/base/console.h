#pragma once

namespace korvel {

// Makes the console show the program's output as UTF-8, which is what every text of
// the program is. Windows consoles otherwise read the bytes in the OEM code page and
// garble any name outside ASCII; elsewhere terminals take UTF-8 already and this does
// nothing. Call once at the start of main.
void UseUtf8Console();

}  // namespace korvel
