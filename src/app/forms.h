#pragma once

namespace kvorbel {

class TForm1;
class TForm2;
class TForm3;
class TForm4;

// The four windows, created in this order at start and living until the program ends.
// Windows reach each other through this; it is filled as each one is created.
struct Forms {
    TForm1* Form1 = nullptr;
    TForm2* Form2 = nullptr;
    TForm3* Form3 = nullptr;
    TForm4* Form4 = nullptr;
};

} // namespace kvorbel
