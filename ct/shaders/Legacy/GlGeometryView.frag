// Colour of the calibration geometry view. Without shading the colour is written unchanged; with shading
// a simple Lambert term of the unit-sphere normal against the direction from the surface to the camera
// (the look vector where that direction is degenerate), with a small ambient part so that the far side
// stays visible.
in vec3 v_colour;
in vec3 v_normal;
in vec3 v_world;
uniform bool u_shading;
uniform dvec3 u_cameraPosition;
uniform dvec3 u_lookVector;
out vec4 fragColour;
void main()
{
	if (!u_shading)
	{
		fragColour = vec4(v_colour, 1.0);
		return;
	}
	vec3 toCamera = vec3(u_cameraPosition) - v_world;
	toCamera = length(toCamera) > 0.0 ? normalize(toCamera) : -vec3(u_lookVector);
	const vec3 n = length(v_normal) > 0.0 ? normalize(v_normal) : vec3(0.0, 0.0, 1.0);
	const float lambert = max(dot(n, toCamera), 0.0);
	fragColour = vec4(v_colour * (0.25 + 0.75 * lambert), 1.0);
}
