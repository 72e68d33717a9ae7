// Full-screen square of the legacy forward projector: hands the pixel's normalised device coordinates
// to the fragment stage, which casts the pixel's ray through the volume.
layout(location = 0) in vec2 position;
out vec2 ndc;

void main()
{
	ndc = position;
	gl_Position = vec4(position, 0.0, 1.0);
}
