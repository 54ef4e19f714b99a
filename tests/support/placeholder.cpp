// Test support library (pseudo-terminals, scripted telnet host). (being written)
namespace varneltest {}
