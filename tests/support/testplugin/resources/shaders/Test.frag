#version 450 core
// A fragment program that the resource tests pack, encipher and read back.
out vec4 colour;
void main() { colour = vec4(1.0, 0.5, 0.25, 1.0); }
