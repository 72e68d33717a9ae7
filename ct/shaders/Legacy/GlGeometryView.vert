// Camera lines and marker spheres of the calibration geometry view. A vertex is placed at
// position * u_scaling + u_translation (component-wise) in world coordinates; for the spheres the
// unit-sphere position doubles as the normal.
layout(location = 0) in dvec3 position;
layout(location = 1) in vec3 colour;
uniform mat4 u_projectionMatrix;
uniform mat4 u_viewMatrix;
uniform vec3 u_scaling;
uniform dvec3 u_translation;
out vec3 v_colour;
out vec3 v_normal;
out vec3 v_world;
void main()
{
	const vec3 p = vec3(position);
	const vec3 world = vec3(dvec3(p * u_scaling) + u_translation);
	v_colour = colour;
	v_normal = p;
	v_world = world;
	gl_Position = u_projectionMatrix * (u_viewMatrix * vec4(world, 1.0));
}
