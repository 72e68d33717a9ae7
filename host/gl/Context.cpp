/*
 * Obtains a headless OpenGL context through EGL by trying three platforms in turn and keeping the
 * first that works. Each attempt runs through createOn, which either fills the handles and leaves
 * the context current, or undoes its own steps and says why. The handles then serve makeCurrent,
 * doneCurrent and the destructor, until dropPendingWork sets a flag that ends their use.
 */
#include "host/gl/Context.h"

#include "host/gl/GlHeaders.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <stdexcept>
#include <vector>

namespace Ostrelan::GL
{
	namespace
	{
		struct Handles
		{
			EGLDisplay display = EGL_NO_DISPLAY;
			EGLContext context = EGL_NO_CONTEXT;
			EGLSurface surface = EGL_NO_SURFACE;
		};

		std::string eglErrorText(EGLint e)
		{
			switch (e)
			{
				case EGL_SUCCESS: return "EGL_SUCCESS";
				case EGL_NOT_INITIALIZED: return "EGL_NOT_INITIALIZED";
				case EGL_BAD_ACCESS: return "EGL_BAD_ACCESS";
				case EGL_BAD_ALLOC: return "EGL_BAD_ALLOC";
				case EGL_BAD_ATTRIBUTE: return "EGL_BAD_ATTRIBUTE";
				case EGL_BAD_CONFIG: return "EGL_BAD_CONFIG";
				case EGL_BAD_CONTEXT: return "EGL_BAD_CONTEXT";
				case EGL_BAD_DISPLAY: return "EGL_BAD_DISPLAY";
				case EGL_BAD_MATCH: return "EGL_BAD_MATCH";
				case EGL_BAD_PARAMETER: return "EGL_BAD_PARAMETER";
				case EGL_BAD_SURFACE: return "EGL_BAD_SURFACE";
				default: return "EGL error " + std::to_string(e);
			}
		}

		// Padding both strings with spaces makes the search match whole names: a list holding just
		// "EGL_EXT_platform_device_x" does not count as offering "EGL_EXT_platform_device". A null
		// list offers nothing.
		bool hasExtension(const char* list, const std::string& name)
		{
			if (!list)
				return false;
			const std::string all = std::string(" ") + list + " ";
			return all.find(" " + name + " ") != std::string::npos;
		}

		const EGLint kContextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
			EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};

		/// Initialises the display and creates a 4.5 core context on it, without a surface when the display
		/// allows it, else with a 1 x 1 pbuffer. Fills why on failure.
		bool createOn(EGLDisplay display, bool needSurface, Handles& out, std::string& why)
		{
			// Lets callers pass in the result of a failed display lookup without testing it first.
			if (display == EGL_NO_DISPLAY)
			{
				why = "no display";
				return false;
			}
			EGLint major = 0, minor = 0;
			if (!eglInitialize(display, &major, &minor))
			{
				why = "eglInitialize failed (" + eglErrorText(eglGetError()) + ")";
				return false;
			}
			const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
			// needSurface forces the pbuffer route even where the display could do without a
			// surface.
			const bool surfaceless = !needSurface && hasExtension(extensions, "EGL_KHR_surfaceless_context");
			if (!eglBindAPI(EGL_OPENGL_API))
			{
				why = "desktop OpenGL is not offered (" + eglErrorText(eglGetError()) + ")";
				eglTerminate(display);
				return false;
			}
			EGLConfig config = nullptr;
			EGLint count = 0;
			// The 0 for the surface type matters: leaving the attribute out would request window
			// support, EGL's default, and could reject configs that are good enough here.
			const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE,
				surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_NONE};
			// The return value is not needed, since count stays 0 when the call fails and is
			// tested below.
			eglChooseConfig(display, configAttributes, &config, 1, &count);
			const bool configless = hasExtension(extensions, "EGL_KHR_no_config_context") ||
				hasExtension(extensions, "EGL_MESA_configless_context");
			// Going on without a config takes both abilities: a context made without one, and no
			// surface, because a pbuffer is created from a config.
			if (count < 1 && !(surfaceless && configless))
			{
				why = "no OpenGL config";
				eglTerminate(display);
				return false;
			}
			EGLContext context =
				eglCreateContext(display, count > 0 ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, kContextAttributes);
			if (context == EGL_NO_CONTEXT)
			{
				why = "no OpenGL 4.5 core context (" + eglErrorText(eglGetError()) + ")";
				eglTerminate(display);
				return false;
			}
			EGLSurface surface = EGL_NO_SURFACE;
			if (!surfaceless)
			{
				const EGLint pbufferAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
				surface = count > 0 ? eglCreatePbufferSurface(display, config, pbufferAttributes) : EGL_NO_SURFACE;
				if (surface == EGL_NO_SURFACE)
				{
					why = "no pbuffer surface (" + eglErrorText(eglGetError()) + ")";
					eglDestroyContext(display, context);
					eglTerminate(display);
					return false;
				}
			}
			// The same surface serves for drawing and reading; in the surfaceless case both are
			// EGL_NO_SURFACE.
			if (!eglMakeCurrent(display, surface, surface, context))
			{
				why = "eglMakeCurrent failed (" + eglErrorText(eglGetError()) + ")";
				if (surface != EGL_NO_SURFACE)
					eglDestroySurface(display, surface);
				eglDestroyContext(display, context);
				eglTerminate(display);
				return false;
			}
			// Filled only after the last step that can fail, so a failed attempt leaves out
			// untouched for the next platform.
			out.display = display;
			out.context = context;
			out.surface = surface;
			return true;
		}

		EGLDisplay deviceDisplay(PFNEGLGETPLATFORMDISPLAYEXTPROC getPlatformDisplay)
		{
			auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
			if (!queryDevices || !getPlatformDisplay)
				return EGL_NO_DISPLAY;
			EGLDeviceEXT devices[8];
			EGLint count = 0;
			// Up to eight devices are listed, but the first one is used, whatever the others are.
			if (!queryDevices(8, devices, &count) || count < 1)
				return EGL_NO_DISPLAY;
			return getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[0], nullptr);
		}
	}

	// Inherits the handles so that createOn can fill the Impl directly.
	struct Context::Impl : Handles
	{
		std::string platform;
		bool dropped = false;
	};

	Context::Context()
		: m_impl(std::make_unique<Impl>())
	{
		// Without a display this query returns the client extensions, which tell the platforms on
		// offer before any display is opened. It may return null, which hasExtension takes as an
		// empty list.
		const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
		auto getPlatformDisplay =
			reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
		// Collects one reason per failed platform, for example "surfaceless: platform not offered;
		// device: no display; ", and is used only if all three fail.
		std::string report;
		std::string why;

		if (getPlatformDisplay && hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless"))
		{
			if (createOn(getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr), false,
					*m_impl, why))
			{
				m_impl->platform = "surfaceless";
				return;
			}
			report += "surfaceless: " + why + "; ";
		}
		else
			report += "surfaceless: platform not offered; ";

		if (hasExtension(clientExtensions, "EGL_EXT_platform_device"))
		{
			if (createOn(deviceDisplay(getPlatformDisplay), false, *m_impl, why))
			{
				m_impl->platform = "device";
				return;
			}
			report += "device: " + why + "; ";
		}
		else
			report += "device: platform not offered; ";

		if (createOn(eglGetDisplay(EGL_DEFAULT_DISPLAY), true, *m_impl, why))
		{
			m_impl->platform = "pbuffer";
			return;
		}
		report += "pbuffer: " + why;
		// The destructor does not run after a throw here; createOn has already released what each
		// attempt created.
		throw std::runtime_error("No headless OpenGL 4.5 core context: " + report);
	}

	Context::~Context()
	{
		// A dropped context is the process's to release: eglDestroyContext would run its queued work first.
		if (m_impl->dropped)
			return;
		// EGL puts off destroying a context while it is current, so it is released first.
		if (isCurrent())
			eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
		if (m_impl->surface != EGL_NO_SURFACE)
			eglDestroySurface(m_impl->display, m_impl->surface);
		eglDestroyContext(m_impl->display, m_impl->context);
		// The display is shared by every context of the process; terminating it here would pull it from
		// under another context on the same display.
	}

	bool Context::makeCurrent()
	{
		if (m_impl->dropped)
			return false;
		// The bound API belongs to the thread and starts as OpenGL ES, so a thread other than the
		// constructing one has to select desktop OpenGL too.
		eglBindAPI(EGL_OPENGL_API);
		return eglMakeCurrent(m_impl->display, m_impl->surface, m_impl->surface, m_impl->context) == EGL_TRUE;
	}

	void Context::doneCurrent()
	{
		// The test keeps a different context that is current on this thread in place.
		if (isCurrent())
			eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
	}

	bool Context::isCurrent() const
	{
		return eglGetCurrentContext() == m_impl->context;
	}

	const std::string& Context::platform() const
	{
		return m_impl->platform;
	}

	void Context::dropPendingWork()
	{
		// Releasing the context hands nothing to the renderer; only its destruction runs what is queued.
		if (isCurrent())
			eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
		// Set even when the context was not current here; nothing resets it.
		m_impl->dropped = true;
	}

	bool Context::droppedPendingWork() const
	{
		return m_impl->dropped;
	}
}
